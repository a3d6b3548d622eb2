# Unity builds (cmake -DCMAKE_UNITY_BUILD=ON, as scripts/test builds): each target compiles its
# sources in batches, so the headers every source includes (GoogleTest, Asio, the standard
# library) are parsed, instantiated and sanitized once a batch instead of once a source.
#
# A batch is chosen by the source's folder and a hash of its name, never by its place in the
# list: a new source joins one batch of its own folder and moves no other source (unless its
# folder then passes a multiple of eight sources, when that folder's batches are drawn anew).
# A name that two sources of one batch both define in their anonymous namespaces fails that
# batch's build (a redefinition, an ambiguous call, or an unused function under -Werror); the
# later source then goes into VELL_UNITY_MOVED below, or its name is made its own. Two
# definitions of one outside name, which a static library can hide when only one of the two
# objects is linked, fail the link.

# Sources drawn into a second set of batches of their folder (relative to the top folder): each
# defines a name, type or overload that another source of its first batch defines too.
set(VELL_UNITY_MOVED
  crdt/snapshot.cpp
  crdt/tests/blocks_test.cpp
  crdt/tests/pending_index_test.cpp
  crdt/tests/rich_text_list_test.cpp
  crdt/tests/snapshot_test.cpp
  crdt/tests/snapshot_text_test.cpp
  crdt/tests/typing_run_test.cpp
  crdt/tests/undo_test.cpp
  crdt/tests/walk_cache_test.cpp
  desktop/commands/cmd_app.cpp
  desktop/commands/cmd_page_lists.cpp
  desktop/shell/sessions.cpp
  desktop/shell/single_instance.cpp
  desktop/tests/shell/opener_test.cpp
  desktop/tests/threads/notify_thread_test.cpp
  desktop/threads/save_thread.cpp
  engine/appdata/legacy_import.cpp
  engine/db/date.cpp
  engine/db/formula/builtins_logic.cpp
  engine/db/formula/builtins_number.cpp
  engine/db/formula/builtins_text.cpp
  engine/db/formula/eval.cpp
  engine/db/formula/rename.cpp
  engine/io/enex.cpp
  engine/io/inline.cpp
  engine/io/lookups.cpp
  engine/io/to_blocks.cpp
  engine/repo/db_op_twins.cpp
  engine/repo/page_attachments.cpp
  engine/store/secret_probe.cpp
  engine/tests/appdata/app_file_test.cpp
  engine/tests/appdata/data_dir_test.cpp
  engine/tests/appdata/legacy_import_test.cpp
  engine/tests/avatar/files_test.cpp
  engine/tests/avatar/profile_test.cpp
  engine/tests/base/runtime_test.cpp
  engine/tests/crypto/sealed_test.cpp
  engine/tests/crypto/team_test.cpp
  engine/tests/crypto/vectors_test.cpp
  engine/tests/db/filter_test.cpp
  engine/tests/db/formula_check_test.cpp
  engine/tests/db/formula_eval_test.cpp
  engine/tests/io/bridge_test.cpp
  engine/tests/io/import_order_test.cpp
  engine/tests/io/import_test.cpp
  engine/tests/io/to_blocks_test.cpp
  engine/tests/io/tree_tables_test.cpp
  engine/tests/io/verified_reader_line_ends_test.cpp
  engine/tests/io/verified_reader_test.cpp
  engine/tests/proto/canonical_test.cpp
  engine/tests/proto/credentials_test.cpp
  engine/tests/proto/paths_test.cpp
  engine/tests/repo/page_tree_test.cpp
  engine/tests/repo/state_chunks_test.cpp
  engine/tests/sync/keys_test.cpp
  engine/tests/sync/keys_username_test.cpp
  engine/update/update_state.cpp
  link/tests/transit_test.cpp
  tests/e2e/first_use_e2e_test.cpp
  tests/e2e/frame_e2e_test.cpp
  tests/e2e/notebook_e2e_test.cpp
  tests/e2e/screens_e2e_test.cpp
  tests/e2e/settings_e2e_test.cpp
)
# Sources that collide in their second batch too, compiled alone.
set(VELL_UNITY_ALONE
  crdt/tests/snapshot_test.cpp
  crdt/tests/snapshot_text_test.cpp
  crdt/tests/typing_run_test.cpp
  crdt/tests/undo_test.cpp
  crdt/tests/walk_cache_test.cpp
  desktop/commands/cmd_page_lists.cpp
  engine/db/formula/builtins_number.cpp
  engine/db/formula/builtins_text.cpp
  engine/db/formula/eval.cpp
  engine/db/formula/rename.cpp
  engine/io/lookups.cpp
  engine/tests/appdata/data_dir_test.cpp
  engine/tests/appdata/legacy_import_test.cpp
  engine/tests/avatar/profile_test.cpp
  engine/tests/crypto/team_test.cpp
  engine/tests/db/formula_eval_test.cpp
  engine/tests/io/import_test.cpp
  engine/tests/io/to_blocks_test.cpp
  engine/tests/io/tree_tables_test.cpp
  engine/tests/io/verified_reader_line_ends_test.cpp
  engine/tests/io/verified_reader_test.cpp
  engine/tests/repo/state_chunks_test.cpp
  tests/e2e/first_use_e2e_test.cpp
  tests/e2e/notebook_e2e_test.cpp
  tests/e2e/screens_e2e_test.cpp
  tests/e2e/settings_e2e_test.cpp
)

# About this many sources per batch.
set(VELL_UNITY_BATCH 8)

# Puts each of the sources into one of `groups` batches named `prefix`N by a hash of its name.
function(vell_unity_draw target prefix groups)
  foreach(path IN LISTS ARGN)
    # A source another target of this folder has grouped already keeps that group.
    get_source_file_property(given ${path} TARGET_DIRECTORY ${target} UNITY_GROUP)
    if(given)
      continue()
    endif()
    get_filename_component(name ${path} NAME)
    string(SHA1 hash "${name}")
    string(SUBSTRING "${hash}" 0 7 hash)
    math(EXPR group "0x${hash} % ${groups}")
    set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES
      UNITY_GROUP "${prefix}${group}")
  endforeach()
endfunction()

function(vell_unity_group_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  if(NOT sources)
    return()
  endif()
  set(kept)
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
    if(NOT path MATCHES "\\.(cpp|cc|c)$")
      continue()
    endif()
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${path})
    # Generated sources (outside the source tree) stay alone.
    if(relative MATCHES "^\\.\\./" OR path MATCHES "^${PROJECT_BINARY_DIR}/")
      continue()
    endif()
    get_filename_component(folder ${relative} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    # A listed source still counts, so listing one moves no other.
    if(NOT DEFINED "count_${key}")
      set("count_${key}" 0)
    endif()
    math(EXPR "count_${key}" "${count_${key}} + 1")
    list(APPEND folders ${key})
    if(relative IN_LIST VELL_UNITY_ALONE)
      continue()
    elseif(relative IN_LIST VELL_UNITY_MOVED)
      list(APPEND "second_${key}" ${path})
    else()
      list(APPEND "first_${key}" ${path})
    endif()
    list(APPEND kept ${path})
  endforeach()
  if(NOT kept)
    return()
  endif()
  list(REMOVE_DUPLICATES folders)
  foreach(key IN LISTS folders)
    # Batches per folder: one per VELL_UNITY_BATCH sources, counted in steps of that size so a
    # new source rarely changes it; the moved sources count in the first draw too, so moving one
    # changes no other's batch there.
    math(EXPR groups "(${count_${key}} + ${VELL_UNITY_BATCH} - 1) / ${VELL_UNITY_BATCH}")
    vell_unity_draw(${target} "${key}_" ${groups} ${first_${key}})
    list(LENGTH "second_${key}" moved)
    math(EXPR groups "(${moved} + ${VELL_UNITY_BATCH} - 1) / ${VELL_UNITY_BATCH}")
    vell_unity_draw(${target} "${key}_b" ${groups} ${second_${key}})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
endfunction()

# Groups the sources of every target defined in `dir` and below.
function(vell_unity_groups dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    vell_unity_group_target(${target})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    vell_unity_groups(${subdir})
  endforeach()
endfunction()

// Message keys that screens build at run time from a prefix and a value they hold. Every value
// that can occur needs its key in every catalogue; the catalogue check walks this table. For
// the error families a missing key is survivable (the screen shows the error's own text), but
// a known code without its key is still a gap in the catalogue.
const COLORS = ['default', 'gray', 'brown', 'orange', 'yellow', 'green', 'blue', 'purple', 'pink', 'red'];

export const computedFamilies = {
  blk_color_: COLORS,
  dbv_color_: COLORS,
  nd_color_: ['green', 'blue', 'violet', 'rose', 'orange', 'amber', 'gray'],
  n12_c_: ['yellow', 'pink', 'green', 'blue', 'purple', 'glass'],
  n9_icon_: [
    'airplane', 'book', 'briefcase', 'calendar', 'code', 'flag', 'folder', 'food', 'globe',
    'heart', 'home', 'image', 'lightbulb', 'mic', 'notebook', 'people', 'sparkle', 'star',
  ],
  // Block catalogue descriptions by entry id (the entries whose key is not the id are named
  // explicitly by the catalogue).
  blk_d_: [
    'text', 'h1', 'todo', 'h2', 'h3', 'ul', 'ol', 'toggle', 'quote', 'callout', 'divider', 'page',
    'link_page', 'table', 'code', 'image', 'file', 'bookmark', 'equation', 'raw', 'date',
    'inline_equation',
  ],
  dbv_type_: [
    'checkbox', 'created_by', 'created_time', 'date', 'edited_by', 'edited_time', 'email',
    'formula', 'multi_select', 'number', 'person', 'phone', 'relation', 'rollup', 'select',
    'text', 'title', 'unique_id', 'unknown', 'url',
  ],
  dbv_view_: ['table', 'board', 'list', 'gallery', 'calendar', 'timeline'],
  dbv_op_: [
    'after', 'before', 'between', 'contains', 'ends_with', 'eq', 'ge', 'gt', 'is', 'is_date',
    'is_empty', 'is_not', 'is_not_empty', 'le', 'lt', 'ne', 'not_contains', 'on_or_after',
    'on_or_before', 'starts_with', 'within',
  ],
  dbv_fn_: [
    'avg', 'checked', 'count', 'count_empty', 'count_not_empty', 'count_unique', 'count_values',
    'date_range', 'earliest', 'latest', 'max', 'median', 'min', 'percent_checked',
    'percent_empty', 'percent_not_empty', 'percent_unchecked', 'range', 'show', 'sum', 'unchecked',
  ],
  dbv_rel_: [
    'today', 'tomorrow', 'yesterday', 'one_week_ago', 'one_week_from_now', 'one_month_ago',
    'one_month_from_now',
  ],
  dbv_within_: [
    'past_week', 'past_month', 'past_year', 'this_week', 'next_week', 'next_month', 'next_year',
  ],
  dbv_card_: ['small', 'medium', 'large'],
  // Timeline scales; day and quarter have keys of their own (dbc_scale_day, dbc_scale_quarter).
  dbc_: ['week', 'month'],
  team_role_: ['owner', 'admin', 'editor', 'commenter', 'reader'],
  team_err_: [
    'generic', 'invite_expired', 'invite_invalid', 'invite_revoked', 'invite_used',
    'not_an_invite', 'not_found', 'not_member', 'offline', 'owner_cannot_leave',
    'registration_closed', 'role_forbidden', 'tampered', 'unsupported',
  ],
  c1_err_: ['account_exists', 'legacy_code', 'no_space', 'server_old'],
  h2_err_: ['rate_limited', 'username_invalid', 'username_reserved', 'username_taken', 'username_too_soon'],
  db_formula_err_: [
    'arg_count', 'cycle', 'division_by_zero', 'empty', 'expected', 'invalid_date',
    'invalid_number', 'invalid_regex', 'limit', 'property_error', 'too_deep', 'type_mismatch',
    'unexpected_char', 'unknown_function', 'unknown_property', 'unterminated_string',
  ],
};

// Every key the table above stands for.
export function computedKeys() {
  return Object.entries(computedFamilies).flatMap(([prefix, values]) => values.map((v) => prefix + v));
}

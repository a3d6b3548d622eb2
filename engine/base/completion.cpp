#include "engine/base/completion.hpp"

#include <vector>

namespace vell::detail {

boost::asio::execution_context::id StoredHandlerService::id;

StoredHandlerService::StoredHandlerService(boost::asio::execution_context& ctx)
    : boost::asio::execution_context::service(ctx), list_(std::make_shared<StoredHandlerList>()) {}

void StoredHandlerService::shutdown() {
  std::vector<std::shared_ptr<void>> handlers;
  {
    std::lock_guard lock(list_->mu);
    list_->shut = true;
    for (StoredHandlerBase* h : list_->live) handlers.push_back(h->take_erased());
  }
  // Destroying a task's handler destroys its frame, which may store or drop other handlers:
  // no lock is held here.
  handlers.clear();
}

}  // namespace vell::detail

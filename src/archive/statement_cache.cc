#include "archive/statement_cache.h"

#include <utility>

namespace kelvo::archive {

StatementLease::StatementLease(SqliteStatement own) : own_(std::move(own)) { stmt_ = &*own_; }

StatementLease::StatementLease(StatementLease&& other) noexcept
    : own_(std::move(other.own_)), lent_(std::exchange(other.lent_, nullptr)) {
  stmt_ = own_ ? &*own_ : other.stmt_;
  other.own_.reset();
  other.stmt_ = nullptr;
}

StatementLease::~StatementLease() {
  if (lent_ == nullptr) return;
  stmt_->reset_and_clear();
  *lent_ = false;
}

IoResult<StatementLease> StatementCache::lease(std::string_view sql) {
  auto found = kept_.find(sql);
  if (found == kept_.end()) {
    auto stmt = SqliteStatement::prepare_persistent(db_, sql);
    if (!stmt.ok()) return std::move(stmt).take_failure();
    found = kept_.emplace(std::string(sql), std::make_unique<Kept>(Kept{std::move(*stmt)})).first;
  }
  Kept& kept = *found->second;
  if (kept.lent) {
    auto own = SqliteStatement::prepare(db_, sql);
    if (!own.ok()) return std::move(own).take_failure();
    return StatementLease(std::move(*own));
  }
  kept.lent = true;
  return StatementLease(&kept.stmt, &kept.lent);
}

}  // namespace kelvo::archive

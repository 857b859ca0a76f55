// What a host bridge request brings, on arbitrary bytes: the first byte picks the
// reader. Query strings decode into every route's query record, their texts valid
// UTF-8; JSON texts read into every body record or fail with a message; Authorization
// values give a token of 1 to 8192 bytes without white space at its ends, or none.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "host_bridge/bridge_requests.h"
#include "host_bridge/bridge_token.h"
#include "host_bridge/query_form.h"

namespace {

void check_text(const std::optional<std::string>& text) {
  if (text && !kelvo::is_valid_utf8(*text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const kelvo::QueryForm form = kelvo::QueryForm::parse(text);
      if (auto q = kelvo::LocalHistoryQuery::from_form(form); q.ok()) {
        check_text(q->drive_id), check_text(q->file_name), check_text(q->current_path);
      }
      if (auto q = kelvo::ShadowUploadQuery::from_form(form); q.ok()) {
        check_text(q->drive_id), check_text(q->token), check_text(q->extension);
      }
      (void)kelvo::DocumentStateQuery::from_form(form);
      (void)kelvo::LocalHistoryPreviewQuery::from_form(form);
      break;
    }
    case 1: {
      auto fails_with_message = [](const auto& read) {
        if (!read.ok() && read.error().empty()) std::abort();
      };
      fails_with_message(kelvo::read_checkpoint_body(text));
      fails_with_message(kelvo::read_shadow_checkpoint_body(text));
      fails_with_message(kelvo::read_restore_local_version_body(text));
      fails_with_message(kelvo::read_semantic_save_ops_body(text));
      fails_with_message(kelvo::read_semantic_merge_applied_body(text));
      break;
    }
    default: {
      std::optional<std::string> token = kelvo::bearer_token(text);
      if (token) {
        if (token->empty() || token->size() > kelvo::kPresentedTokenMaxBytes) std::abort();
        if (kelvo::trim_unicode_whitespace(*token).size() != token->size()) std::abort();
        if (!kelvo::bridge_token_accepted(*token, std::nullopt, text)) std::abort();
      }
      break;
    }
  }
  return 0;
}

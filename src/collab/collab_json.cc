/*
 * Converts JSON answers into typed records and records into compact JSON, for team and share data.
 * The two readers parse alike but report failure differently: the team one returns the parser's
 * message under a label, the share one logs it to stderr and returns a fixed code. Both pass the
 * message through elide_long_quotes first, so long quoted values from an answer are not repeated
 * in it. The template bodies live here, so a type is usable elsewhere only if the list at the end
 * instantiates it; a missing entry shows up as a link error.
 */
#include "collab/collab_json.h"

#include <cstdio>
#include <vector>

#include "base/record_kit/record_io.h"
#include "collab/share_records.h"
#include "collab/team_records.h"

namespace kelvo::collab {

namespace {
// Counted in bytes, not characters: 64 bytes are kept and 65 are replaced.
constexpr size_t kLongestQuotedBytes = 64;
}  // namespace

// Keeps the quotes and replaces only what is between them, so 70 bytes in backticks become `…`.
// Text outside quotes is copied unchanged.
std::string elide_long_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '"' && c != '`') {
      out.push_back(c);
      ++i;
      continue;
    }
    // Find the closing quote (a backslash escapes the next byte inside "...").
    size_t j = i + 1;
    while (j < text.size() && text[j] != c) j += (c == '"' && text[j] == '\\') ? 2 : 1;
    // Stepping over an escape can carry `j` past the end, hence >=. Without a closing quote the
    // rest is copied as it stands.
    if (j >= text.size()) {
      out.append(text.substr(i));
      break;
    }
    const std::string_view inside = text.substr(i + 1, j - i - 1);
    out.push_back(c);
    if (inside.size() > kLongestQuotedBytes) out += "…";
    else out.append(inside);
    out.push_back(c);
    i = j + 1;
  }
  return out;
}

template <class T>
Result<T> read_team_answer(std::string_view body, std::string_view label) {
  auto read = kit::read_json_text<T>(body);
  if (!read.ok()) return failure(std::string(label) + ": " + elide_long_quotes(read.error()));
  return std::move(*read);
}

template <class T>
Result<T> read_share_answer(std::string_view body) {
  auto read = kit::read_json_text<T>(body);
  if (!read.ok()) {
    // rfind with position 0 tests only the start of the message. The outcome changes just the word
    // in the log; the caller gets "invalid_data" either way.
    const bool trailing = read.error().rfind("trailing characters", 0) == 0;
    std::fprintf(stderr, "json_deserialize_single_root %s: %s\n", trailing ? "trailing" : "parse",
                 elide_long_quotes(read.error()).c_str());
    return failure("invalid_data");
  }
  return std::move(*read);
}

template <class T>
std::string to_interface_json(const T& value) {
  return kit::to_json_compact(value);
}

// Each macro instantiates one function for one type, so a type that is both read and written needs
// an entry for each.
#define KELVO_COLLAB_TEAM(T) template Result<T> read_team_answer<T>(std::string_view, std::string_view);
#define KELVO_COLLAB_SHARE(T) template Result<T> read_share_answer<T>(std::string_view);
#define KELVO_COLLAB_WRITE(T) template std::string to_interface_json<T>(const T&);

KELVO_COLLAB_TEAM(ItemsProjects)
KELVO_COLLAB_TEAM(ItemsMembers)
KELVO_COLLAB_TEAM(ItemsActivity)
KELVO_COLLAB_TEAM(ItemsReviews)
KELVO_COLLAB_TEAM(ItemsLocks)
KELVO_COLLAB_TEAM(ReviewEnvelope)
KELVO_COLLAB_TEAM(Env)
KELVO_COLLAB_TEAM(LockEnvelope)
KELVO_COLLAB_TEAM(TeamCollabMemberVersionsPage)
KELVO_COLLAB_TEAM(nlohmann::json)
KELVO_COLLAB_SHARE(ShareLinkOwnerWire)
KELVO_COLLAB_SHARE(ShareLinkListWire)
KELVO_COLLAB_SHARE(ShareLinkDetailWire)
KELVO_COLLAB_SHARE(ShareRefreshResponse)
KELVO_COLLAB_SHARE(Wire)
KELVO_COLLAB_WRITE(TeamCollabProject)
KELVO_COLLAB_WRITE(std::vector<TeamCollabProject>)
KELVO_COLLAB_WRITE(std::vector<TeamCollabMember>)
KELVO_COLLAB_WRITE(std::vector<TeamCollabActivityEvent>)
KELVO_COLLAB_WRITE(std::vector<TeamCollabReview>)
KELVO_COLLAB_WRITE(std::vector<TeamCollabFileLock>)
KELVO_COLLAB_WRITE(TeamCollabReview)
KELVO_COLLAB_WRITE(TeamCollabMemberVersionsPage)
KELVO_COLLAB_WRITE(ClientShareLinkDto)
KELVO_COLLAB_WRITE(ClientShareLinkDetailDto)
KELVO_COLLAB_WRITE(ClientShareLinkListDto)
KELVO_COLLAB_WRITE(ClientShareLinkResponseDto)

}  // namespace kelvo::collab

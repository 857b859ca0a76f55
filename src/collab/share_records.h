// The records of client share links: what the client-share service and the hub's
// share-session refresh answer (read strictly through the record kit, like the team
// records), and the link records handed to the interface.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/record_kit/fields.h"

namespace kelvo::collab {

// One share link as the service returns it.
struct ShareLinkOwnerWire {
  // This id is what the response watch passes when it asks for a link's detail, and what the
  // announced event carries to name the link.
  std::string share_id;
  std::string public_token;
  std::string review_path;
  std::string title;
  // Absent when the answer carries no message; its row in the record is marked optional to match,
  // as is the one for file_display_name.
  std::optional<std::string> message;
  std::string stable_file_id;
  std::optional<std::string> file_display_name;
  // May hold more than one id, and blank ones are tolerated. For an announcement the response
  // watch takes the first that is not blank after trimming, so {" ", "v2"} yields "v2", and a link
  // with none is not announced.
  std::vector<std::string> version_ids;
  std::string status;
  std::string expires_at;
  std::string created_at;
  // The three flags are marked required in the record, so these defaults matter for a record built
  // in code rather than for one read from an answer.
  bool has_password = false;
  bool allow_download = false;
  // The response watch relies on this flag of a listed link: when it is false no detail request is
  // made, so a response behind it would go unnoticed.
  bool has_response = false;
};

struct ShareLinkListWire {
  std::vector<ShareLinkOwnerWire> items;
  // Marks where a following page starts, absent when the answer gives none. The response watch
  // asks for a single page and does not follow it.
  std::optional<std::string> next_cursor;
};

// A client's response to a link.
struct ClientShareLinkResponseDto {
  // The identity of a response for the watch, which trims it and compares it with the remembered
  // ids. A blank one is ignored there.
  std::string response_id;
  std::string share_id;
  // Kept as plain text, so reading does not reject an unfamiliar value. The watch acts on
  // "approved" and "changes_requested" after trimming and passes over anything else.
  std::string decision;
  std::optional<std::string> comment;
  std::optional<std::string> respondent_label;
  std::string responded_at;
};

// A link with its response: the link's members at the top level beside "response".
struct ShareLinkDetailWire {
  ShareLinkOwnerWire link;
  // Absent while the client has not answered; readers must test it even when the link's
  // has_response flag is set, as the response watch does.
  std::optional<ClientShareLinkResponseDto> response;
};

struct ShareRefreshResponse {
  // Optional for the reader, yet the refresh needs it: absent or blank, it ends with
  // "invalid_data" and the stored token stays.
  std::optional<std::string> access_token;
  // Absent or blank means that the service's own configured base is used. A given value is
  // validated before it is accepted.
  std::optional<std::string> base_url;
};

// The answer that opens a preview upload.
struct Wire {
  std::string object_key;
  std::string put_url;
};

// A link as the interface sees it: the service's members plus the review address.
struct ClientShareLinkDto {
  std::string share_id;
  std::string public_token;
  std::string review_path;
  // Has no counterpart in the service's record, so whoever fills this type has to supply it; it is
  // optional because the address may not be known.
  std::optional<std::string> review_url;
  std::string title;
  std::optional<std::string> message;
  std::string stable_file_id;
  std::optional<std::string> file_display_name;
  std::vector<std::string> version_ids;
  std::string status;
  std::string expires_at;
  std::string created_at;
  bool has_password = false;
  bool allow_download = false;
  bool has_response = false;
};

// Reuses the response type read from the service, so a change to that type reaches both the
// reading and the interface side.
struct ClientShareLinkDetailDto {
  ClientShareLinkDto link;
  std::optional<ClientShareLinkResponseDto> response;
};

struct ClientShareLinkListDto {
  std::vector<ClientShareLinkDto> items;
  std::optional<std::string> next_cursor;
};

}  // namespace kelvo::collab

namespace kelvo::kit {

// Each row ties a JSON key to a member. The marks must agree with the member types: the two
// std::optional members are marked optional and the others required. A member added to the struct
// without a row here takes no part in the JSON.
template <>
struct RecordSpec<collab::ShareLinkOwnerWire> {
  using R = collab::ShareLinkOwnerWire;
  static constexpr std::string_view name = "ShareLinkOwnerWire";
  static constexpr auto fields = std::tuple{
      field("shareId", &R::share_id).required(),
      field("publicToken", &R::public_token).required(),
      field("reviewPath", &R::review_path).required(),
      field("title", &R::title).required(),
      field("message", &R::message).optional(),
      field("stableFileId", &R::stable_file_id).required(),
      field("fileDisplayName", &R::file_display_name).optional(),
      field("versionIds", &R::version_ids).required(),
      field("status", &R::status).required(),
      field("expiresAt", &R::expires_at).required(),
      field("createdAt", &R::created_at).required(),
      field("hasPassword", &R::has_password).required(),
      field("allowDownload", &R::allow_download).required(),
      field("hasResponse", &R::has_response).required(),
  };
};

// The items are read through the link record above, so its required keys apply to each element of
// the list.
template <>
struct RecordSpec<collab::ShareLinkListWire> {
  using R = collab::ShareLinkListWire;
  static constexpr std::string_view name = "ShareLinkListWire";
  static constexpr auto fields = std::tuple{
      field("items", &R::items).required(),
      field("nextCursor", &R::next_cursor).optional(),
  };
};

// Carries required and optional marks because it is read from the service, although the same type
// also travels outwards inside ClientShareLinkDetailDto.
template <>
struct RecordSpec<collab::ClientShareLinkResponseDto> {
  using R = collab::ClientShareLinkResponseDto;
  static constexpr std::string_view name = "ClientShareLinkResponseDto";
  static constexpr auto fields = std::tuple{
      field("responseId", &R::response_id).required(),
      field("shareId", &R::share_id).required(),
      field("decision", &R::decision).required(),
      field("comment", &R::comment).optional(),
      field("respondentLabel", &R::respondent_label).optional(),
      field("respondedAt", &R::responded_at).required(),
  };
};

// Inlining takes over the rows of the link's own record, so a key added there belongs here too.
// The response also has a "shareId", but it sits inside the "response" object and does not collide
// with the link's.
template <>
struct RecordSpec<collab::ShareLinkDetailWire> {
  using R = collab::ShareLinkDetailWire;
  static constexpr std::string_view name = "ShareLinkDetailWire";
  static constexpr auto fields = std::tuple{
      inlined(&R::link),
      field("response", &R::response).optional(),
  };
};

// With both keys optional, an answer of {} still reads. The refresh makes the decision afterwards
// and refuses it for lack of a token.
template <>
struct RecordSpec<collab::ShareRefreshResponse> {
  using R = collab::ShareRefreshResponse;
  static constexpr std::string_view name = "ShareRefreshResponse";
  static constexpr auto fields = std::tuple{
      field("accessToken", &R::access_token).optional(),
      field("baseUrl", &R::base_url).optional(),
  };
};

template <>
struct RecordSpec<collab::Wire> {
  using R = collab::Wire;
  static constexpr std::string_view name = "Wire";
  static constexpr auto fields = std::tuple{
      field("objectKey", &R::object_key).required(),
      field("putUrl", &R::put_url).required(),
  };
};

// The rows bear no required or optional marks, unlike those of the service's records, since this
// type is handed out rather than read. Its keys equal the service's apart from the added
// "reviewUrl", so the interface sees familiar names.
template <>
struct RecordSpec<collab::ClientShareLinkDto> {
  using R = collab::ClientShareLinkDto;
  static constexpr std::string_view name = "ClientShareLinkDto";
  static constexpr auto fields = std::tuple{
      field("shareId", &R::share_id),
      field("publicToken", &R::public_token),
      field("reviewPath", &R::review_path),
      field("reviewUrl", &R::review_url),
      field("title", &R::title),
      field("message", &R::message),
      field("stableFileId", &R::stable_file_id),
      field("fileDisplayName", &R::file_display_name),
      field("versionIds", &R::version_ids),
      field("status", &R::status),
      field("expiresAt", &R::expires_at),
      field("createdAt", &R::created_at),
      field("hasPassword", &R::has_password),
      field("allowDownload", &R::allow_download),
      field("hasResponse", &R::has_response),
  };
};

// The inlined link keeps the outgoing shape equal to the service's detail: link keys at the top
// level, with "response" beside them.
template <>
struct RecordSpec<collab::ClientShareLinkDetailDto> {
  using R = collab::ClientShareLinkDetailDto;
  static constexpr std::string_view name = "ClientShareLinkDetailDto";
  static constexpr auto fields = std::tuple{
      inlined(&R::link),
      field("response", &R::response),
  };
};

template <>
struct RecordSpec<collab::ClientShareLinkListDto> {
  using R = collab::ClientShareLinkListDto;
  static constexpr std::string_view name = "ClientShareLinkListDto";
  static constexpr auto fields = std::tuple{
      field("items", &R::items),
      field("nextCursor", &R::next_cursor),
  };
};

}  // namespace kelvo::kit

// Content hashes found again in the text of a damaged history document.
//
// A document cut short, overwritten in part or with fields removed can still hold,
// up to its first fault, the versions' ids and content hashes. The repair
// (document_repair.h) takes them from here, so that a version it rebuilds is still
// checked against the hash it was stored with.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kelvo::history {

// Every object of `text` read as far as it parses (JSON read event by event, stopping
// at the first fault) that holds, as its own members, a string "id" and a string
// "contentHash" of 64 hex digits: id -> hash in lower case. The first hash seen for an
// id is kept. Each line of a text of several JSON lines (a journal) is read the same
// way when `lines` is set. Never fails; reads nothing but `text`.
std::map<std::string, std::string> content_hashes_in_text(std::string_view text, bool lines = false);

}  // namespace kelvo::history

// The texts a request may put in its start line and headers. A text holding CR, LF or
// NUL would end its header line early and start another one of the sender's choosing
// (a token or setting from outside becoming extra headers), so every sender checks
// each method, URL, header name and header value before it is written.
#pragma once

#include <string_view>

namespace kelvo {

// True for a non-empty HTTP token (a method or header name): letters, digits and
// !#$%&'*+-.^_`|~ only.
bool is_http_token(std::string_view text);

// True when `text` holds no CR, LF or NUL: it can stand in one header line.
bool is_http_header_text(std::string_view text);

}  // namespace kelvo

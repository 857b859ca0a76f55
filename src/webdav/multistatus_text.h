// The character data of one element of a listing answer, as XML defines it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::webdav {

// `raw` (the text between an element's tags) with its references and CDATA sections
// resolved: the predefined entities (&amp; &lt; &gt; &quot; &apos;), decimal and
// hexadecimal character references (&#38; &#x26;) and <![CDATA[...]]> sections, whose
// contents are taken literally. Everything else is kept as it is. None when a
// reference is unknown or unterminated, names a code point XML does not allow (NUL and
// the other controls but TAB, LF and CR, a surrogate, U+FFFE, U+FFFF, beyond U+10FFFF),
// or a CDATA section is not closed: the caller drops what the text was for.
std::optional<std::string> xml_decode_text(std::string_view raw);

}  // namespace kelvo::webdav

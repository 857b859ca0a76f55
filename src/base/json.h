// nlohmann::json for the whole program, with its text parser and writer compiled once.
//
// Include this instead of <nlohmann/json.hpp>. The parser, lexer, DOM builders and
// serializer of nlohmann::json are class templates that every unit parsing or
// dumping JSON would otherwise instantiate again (about a second of compile time
// each); they are declared here as instantiated elsewhere and instantiated once, in
// json.cc. Covered inputs: a std::string, a std::string_view and a const char* range;
// other inputs (streams) instantiate as usual.
#pragma once

#include <nlohmann/json.hpp>

namespace nlohmann::detail {

extern template class serializer<nlohmann::json>;
extern template class lexer<nlohmann::json, iterator_input_adapter<const char*>>;
extern template class parser<nlohmann::json, iterator_input_adapter<const char*>>;
extern template class lexer<nlohmann::json, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<nlohmann::json, iterator_input_adapter<std::string::const_iterator>>;
extern template class json_sax_dom_parser<nlohmann::json>;
extern template class json_sax_dom_callback_parser<nlohmann::json>;

}  // namespace nlohmann::detail

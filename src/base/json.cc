/*
 * Holds the one instantiation of each template that json.h declares extern; the two lists must
 * match, or units relying on a missing one may fail to link.
 */
#include "base/json.h"

namespace nlohmann::detail {

template class serializer<nlohmann::json>;
template class lexer<nlohmann::json, iterator_input_adapter<const char*>>;
template class parser<nlohmann::json, iterator_input_adapter<const char*>>;
template class lexer<nlohmann::json, iterator_input_adapter<std::string::const_iterator>>;
template class parser<nlohmann::json, iterator_input_adapter<std::string::const_iterator>>;
template class json_sax_dom_parser<nlohmann::json>;
template class json_sax_dom_callback_parser<nlohmann::json>;

}  // namespace nlohmann::detail

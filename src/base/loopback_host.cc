/*
 * Decides from the text alone, with no name lookup: brackets admit only IPv6, while a bare host is
 * tried as localhost, then IPv4, then IPv6.
 */
#include "base/loopback_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "base/text.h"

namespace kelvo {

bool is_loopback_host(std::string_view host) {
  std::string name = ascii_lower(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
    in6_addr v6{};
    return ::inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  if (name.ends_with('.')) name.pop_back();
  if (name == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace kelvo

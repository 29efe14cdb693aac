// Who sent a request and through what: the client's address and scheme as a
// trusted reverse proxy reports them, the service's own origin, and the test
// that a state-changing console request comes from one of the service's pages.
#pragma once

#include <string>
#include <string_view>

#include "web/web.h"

namespace web {

// Who may speak for clients, set once at start (ConfigureClients) before any request.
struct ClientSettings {
  // Addresses or CIDR blocks (comma or space separated) of the reverse proxies whose
  // X-Forwarded-For, X-Forwarded-Proto and X-Forwarded-Host count; invalid entries are logged
  // and left out.
  std::string TrustedProxies;
  // The origin browsers see ("https://forms.example.org"), for set-ups where neither Host nor a
  // trusted proxy tells it.
  std::string PublicOrigin;
};
void ConfigureClients(const ClientSettings& settings);

// True when the peer is one of the trusted proxies.
bool FromTrustedProxy(const web::Request& r);
// True when the address is one of the trusted proxies.
bool IsTrustedProxy(std::string_view address);
// The client's address: the peer's, or behind trusted proxies the last
// X-Forwarded-For entry that is not itself a trusted proxy.
std::string ClientAddress(const web::Request& r);
// True when the browser reached the service over HTTPS (as a trusted proxy says).
bool OverHTTPS(const web::Request& r);
// "scheme://host[:port]" in lower case, the default port left out.
std::string OwnOrigin(const web::Request& r);

// A state-changing console request must carry a JSON body type and come from
// a page of the service's own origin (Origin, else Referer): a form on another
// site, port or sibling domain can send neither.
bool FromOwnPage(const web::Request& r);

}  // namespace web

// One handler per route: the status route and the device routes. Each device handler looks the
// device up, reads the body where the route has one, checks the capability, calls the device on
// the request's own thread and answers with the envelope or the error reply.
#pragma once

#include <cstddef>

#include "server/pkg/https/message.h"
#include "server/pkg/router/router.h"

namespace qv::devices {
class Registry;
}

namespace qv::api {

// The HTTPS layer stops reading a body past this size; the routes that read a body then answer
// with an error reply naming the limit.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{32} * 1024 * 1024;

void root(https::Response& w, https::Request& r, const router::Params& params);

void devicesIndex(devices::Registry& registry, https::Response& w, https::Request& r,
                  const router::Params& params);
void devicesPrintImages(devices::Registry& registry, https::Response& w, https::Request& r,
                        const router::Params& params);
void devicesResetDevice(devices::Registry& registry, https::Response& w, https::Request& r,
                        const router::Params& params);
void devicesReadCardData(devices::Registry& registry, https::Response& w, https::Request& r,
                         const router::Params& params);
void paxShowMessage(devices::Registry& registry, https::Response& w, https::Request& r,
                    const router::Params& params);
void paxClearMessage(devices::Registry& registry, https::Response& w, https::Request& r,
                     const router::Params& params);
void devicesKickCashDrawer(devices::Registry& registry, https::Response& w, https::Request& r,
                           const router::Params& params);
void devicesStartPaymentTransaction(devices::Registry& registry, https::Response& w,
                                    https::Request& r, const router::Params& params);

}  // namespace qv::api

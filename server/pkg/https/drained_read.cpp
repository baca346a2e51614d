#include "server/pkg/https/drained_read.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace qv::https::detail {

#ifndef TCP_INQ
#define TCP_INQ 36
#endif
#ifndef TCP_CM_INQ
#define TCP_CM_INQ TCP_INQ
#endif

bool EnableDrainedReads(int fd) {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

bool ReceiveOnce(int fd, boost::asio::mutable_buffer buffer, int flags,
                 boost::system::error_code& ec, std::size_t& n, bool& drained) {
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  drained = false;
  n = 0;
  ssize_t got = 0;
  do {
    got = ::recvmsg(fd, &msg, flags);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
    return true;
  }
  if (got == 0) {
    ec = boost::asio::error::eof;
    return true;
  }
  ec = {};
  n = static_cast<std::size_t>(got);
  // Without the count (the option is off, or an old kernel) nothing is known: not drained. The
  // kernel counts a peer's close it has seen as one more byte, for the next read to report.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_TCP || c->cmsg_type != TCP_CM_INQ) continue;
    int left = 0;
    std::memcpy(&left, CMSG_DATA(c), sizeof left);
    drained = left == 0;
  }
  return true;
}

}  // namespace qv::https::detail

// A receive for asio's TCP sockets that tells the reactor when it left the socket empty.
//
// Asio's epoll reactor tries every new read at once, before waiting, unless the last read on the
// socket said there was nothing more to take; its own reads only say so at the end of the stream.
// On a keep-alive connection the read for the next request starts while the client has not sent
// it yet, so that first try is a receive call that finds nothing, on every request.
//
// This read asks the kernel how much is left after it (TCP_INQ). When nothing is, and the peer
// has not closed its side, anything that comes later raises a new edge on the socket's
// edge-triggered registration, and the reactor performs the waiting read then. Saying so from
// inside the reactor's perform step is what makes it safe: the reactor clears and sets its flag
// under the socket's lock, in the order the reads and the edges happened.
//
// One case the kernel does not count: a reset that came before the read. Nothing more will come
// then, so a read that waits without trying first would wait for ever. The writer that follows
// finds the reset; any other read after a drained one must try the socket itself first (see
// `DrainedReadBuffer::drained`).
#pragma once

// clang-format off
// Asio's operation header needs socket_base and does not include it.
#include <boost/asio/socket_base.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
// clang-format on

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace qv::https::detail {

struct DrainedReadBuffer : boost::asio::mutable_buffer {
  DrainedReadBuffer(void* data, std::size_t size, bool& drained_flag)
      : boost::asio::mutable_buffer(data, size), drained(&drained_flag) {}
  // Set by the read: true when it took data and left the socket empty, with the peer's side open.
  bool* drained;
};

// Asks the kernel to say, with every receive on `fd`, how much it still holds; false when it
// cannot (the reads then never count as drained).
bool EnableDrainedReads(int fd);

// One receive as the reactor performs it: false when the socket has nothing yet. Otherwise `ec`
// and `n` as asio's reads give them (end of stream as eof), and `drained` as above.
bool ReceiveOnce(int fd, boost::asio::mutable_buffer buffer, int flags,
                 boost::system::error_code& ec, std::size_t& n, bool& drained);

}  // namespace qv::https::detail

namespace boost::asio::detail {

// Asio's receive operation (reactive_socket_recv_op) derives from this base for its buffer type;
// only the perform step differs from asio's own.
template <>
class reactive_socket_recv_op_base<qv::https::detail::DrainedReadBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type /*state*/,
                               const qv::https::detail::DrainedReadBuffer& buffer,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        buffer_(buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    bool drained = false;
    if (!qv::https::detail::ReceiveOnce(o->socket_, o->buffer_, o->flags_, o->ec_,
                                        o->bytes_transferred_, drained)) {
      return not_done;
    }
    *o->buffer_.drained = drained;
    // Also the end of the stream and errors (nothing taken), as asio's own reads say.
    return drained || o->bytes_transferred_ == 0 ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  qv::https::detail::DrainedReadBuffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail

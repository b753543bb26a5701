#include "core/stop_signals.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <thread>

namespace velloran::core {

namespace net = boost::asio;

// Asio's signal set turns the signal into a completion on its own loop,
// where calling anything is safe (a signal handler may call almost nothing).
struct StopSignals::State {
  explicit State(std::function<void()> stop) : onStop(std::move(stop)) {}

  void wait() {
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;  // cancelled: the scope ends
      onStop();
      wait();
    });
  }

  std::function<void()> onStop;
  net::io_context io{1};
  net::signal_set signals{io, SIGINT, SIGTERM};
  std::thread thread;
};

StopSignals::StopSignals(std::function<void()> onStop) : state_(std::make_unique<State>(std::move(onStop))) {
  state_->wait();
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

StopSignals::~StopSignals() {
  boost::system::error_code ignored;
  state_->signals.cancel(ignored);
  state_->io.stop();
  state_->thread.join();
}

}  // namespace velloran::core

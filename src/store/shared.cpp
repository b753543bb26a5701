/*
 * Connects a replica to Redis and reduces the stores' failures to a few log lines. Connect()
 * creates a Monitor with the logger and two flags, then a client whose state callback reaches that
 * Monitor. The callback and fellBack() both report an outage through the same flag, so whichever
 * notices first logs it and the other stays silent until Redis is back.
 */
#include "store/shared.hpp"

#include "core/text_format.hpp"

namespace velloran::store {

// Shared::Monitor: the outage flag and the logger, shared with the client's
// state callback (which may run on the client's thread until it is joined).
struct Shared::Monitor {
  core::Logger* log;
  std::atomic<bool> fellBack{false};  // a fallback was logged in this outage
  std::atomic<bool> replyErrorLogged{false};

  // outage(): logs the fallback once until Redis is back.
  void outage() {
    // exchange() returns the old value, so when several threads report the same outage at once
    // only one sees false and logs.
    if (!fellBack.exchange(true)) {
      log->print(
          core::LogLevel::error,
          "shared store: redis unavailable; result caches, balance snapshots, cooldowns and rate limits use memory, "
          "authorization codes and refresh tokens are refused");
    }
  }
};

std::shared_ptr<Shared> Shared::Connect(Options options) {
  auto monitor = std::make_shared<Monitor>();
  monitor->log = options.logger ? options.logger : &core::processLogger();
  redis::Client::Options co;
  co.endpoint = options.endpoint;
  co.timeout = options.timeout;
  co.poolSize = options.poolSize;
  co.tlsCAFile = options.tlsCAFile;
  co.logger = monitor->log;
  // The weak reference keeps the callback from extending the Monitor's life; once the Monitor is
  // gone, lock() gives null and the callback does nothing.
  co.onStateChange = [weak = std::weak_ptr<Monitor>(monitor)](redis::State state) {
    auto m = weak.lock();
    if (!m) return;
    if (state == redis::State::Down) return m->outage();
    // Clearing the flag rearms outage() for the next failure. If no fallback was logged, as on a
    // first connection that succeeds, nothing is printed.
    if (m->fellBack.exchange(false)) {
      m->log->print("shared store: redis available again; shared caches, cooldowns, rate limits and replay guards resumed");
    }
  };
  monitor->log->print("shared store: redis at " + options.endpoint.display() + " (timeout " +
                      core::formatDuration(options.timeout) + ")");
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<Shared> shared(new Shared());
  shared->monitor_ = std::move(monitor);
  shared->client_ = redis::Client::New(std::move(co));
  return shared;
}

Shared::~Shared() { close(); }

bool Shared::up() const { return client_->state() == redis::State::Up; }

void Shared::fellBack(const core::Error& err) {
  if (core::is(err, core::errCanceled()) || core::is(err, core::errDeadlineExceeded())) return;  // the caller's end
  if (!isUnavailable(err)) {
    // Nothing resets this flag, so one refused command is logged per Shared, however many outages
    // pass.
    if (!monitor_->replyErrorLogged.exchange(true)) {
      monitor_->log->print(core::LogLevel::warn, "shared store: redis refused a command, using memory for it: " + err.text());
    }
    return;
  }
  monitor_->outage();
}

std::string Shared::health() const { return up() ? "redis: up" : "redis: down"; }

void Shared::close() {
  // client_ is still null if creating the client throws inside Connect(), and the destructor then
  // comes through here.
  if (client_) client_->close();
}

std::string healthText(const Shared* shared) { return shared ? shared->health() : "memory"; }

bool isUnavailable(const core::Error& err) { return core::is(err, redis::errUnavailable()); }

}  // namespace velloran::store

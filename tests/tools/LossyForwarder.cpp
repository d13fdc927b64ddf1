/*
 * Forwards UDP datagrams between clients and one target while dropping, doubling, holding back and
 * delaying them by a seeded plan. The listen thread takes client datagrams, finds or creates the
 * client's flow and hands them to impair(); one reader thread per flow does the same with the
 * target's replies. impair() takes the plan's decision, counts it and queues what survives with a
 * due time, and the sender thread alone empties that queue. Flows, counts and queue share mutex_,
 * which the other threads need to finish, so stop() joins them without holding it.
 */
#include "tools/LossyForwarder.h"

#include <array>
#include <cstdio>

namespace quendix::testing {

namespace {
using platform::SocketAddress;
using platform::UdpSocket;

constexpr size_t kMaxDatagram = 65536;
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// The port fills the low 16 bits, so two clients on one IP but different ports get different keys.
uint64_t key(const SocketAddress& a) { return (uint64_t{a.ip} << 16) | a.port; }
}  // namespace

ImpairmentPlan::ImpairmentPlan(const ImpairmentConfig& config, uint32_t stream) : config_(config) {
  // seed_seq works on 32-bit words, so the 64-bit seed goes in as two halves; the stream number as
  // third word gives each stream its own sequence.
  std::seed_seq seq{static_cast<uint32_t>(config.seed), static_cast<uint32_t>(config.seed >> 32),
                    stream};
  rng_.seed(seq);
}

// Keeps the top 53 bits, the precision of a double, and scales them into [0, 1). A rate of 0
// therefore never fires and a rate of 1 always does.
double ImpairmentPlan::draw() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

ImpairmentDecision ImpairmentPlan::next() {
  // Four draws every time, whatever the outcome, so later decisions never shift.
  const double transition = draw();
  const double loss = draw();
  const double duplicate = draw();
  const double reorder = draw();
  // The state changes before the loss is judged, so the datagram that starts a burst already
  // suffers burstLossRate. With an enter rate of 0.01, a draw of 0.005 starts one; with the
  // default exit rate of 1 it ends at the next datagram.
  inBurst_ = inBurst_ ? transition >= config_.burstExitRate : transition < config_.burstEnterRate;
  ImpairmentDecision d;
  d.burst = inBurst_;
  d.drop = inBurst_ ? loss < config_.burstLossRate : loss < config_.lossRate;
  if (d.drop) return d;
  d.duplicate = duplicate < config_.duplicateRate;
  d.reorder = reorder < config_.reorderRate;
  return d;
}

ImpairmentCounts& ImpairmentCounts::operator+=(const ImpairmentCounts& o) {
  received += o.received;
  dropped += o.dropped;
  burstDropped += o.burstDropped;
  duplicated += o.duplicated;
  reordered += o.reordered;
  sent += o.sent;
  return *this;
}

namespace {
// Keeps sent = received - dropped + duplicated. Live traffic and plannedCounts() both count
// through here, which is what makes their results comparable.
void tally(ImpairmentCounts& c, const ImpairmentDecision& d) {
  ++c.received;
  if (d.drop) {
    ++c.dropped;
    if (d.burst) ++c.burstDropped;
    return;
  }
  if (d.duplicate) ++c.duplicated;
  if (d.reorder) ++c.reordered;
  c.sent += d.duplicate ? 2 : 1;
}
}  // namespace

ImpairmentCounts plannedCounts(const ImpairmentConfig& config, uint32_t stream,
                               uint64_t datagrams) {
  ImpairmentPlan plan(config, stream);
  ImpairmentCounts c;
  for (uint64_t i = 0; i < datagrams; ++i) tally(c, plan.next());
  return c;
}

LossyForwarder::LossyForwarder(const ImpairmentConfig& config, SocketAddress target)
    : config_(config), target_(target) {}

LossyForwarder::~LossyForwarder() { stop(); }

bool LossyForwarder::start(const SocketAddress& listen) {
  if (running_) return false;
  std::shared_ptr<UdpSocket> socket = UdpSocket::open();
  if (!socket || !socket->bind(listen)) return false;
  socket->setReceiveBuffer(4 << 20);
  socket->setSendBuffer(4 << 20);
  // Read back after binding, because a listen port of 0 is replaced by the one the system picked.
  auto local = socket->localAddress();
  if (!local) return false;
  listenAddress_ = *local;
  listen_ = std::move(socket);
  stop_ = false;
  running_ = true;
  senderThread_ = std::thread([this] { senderLoop(); });
  listenThread_ = std::thread([this] { listenLoop(); });
  return true;
}

void LossyForwarder::stop() {
  if (!running_) return;
  stop_ = true;
  wake_.notify_all();
  listenThread_.join();
  senderThread_.join();
  // The listen thread is gone, so no flow can be added now. The flows move out under the lock and
  // are joined after it is released, since a reader may still be waiting for mutex_ in impair().
  // Datagrams still queued are discarded although they were counted as sent.
  std::vector<std::unique_ptr<Flow>> flows;
  {
    std::lock_guard lock(mutex_);
    for (auto& [k, flow] : flows_) flows.push_back(std::move(flow));
    flows_.clear();
    queue_ = {};
  }
  for (auto& flow : flows) {
    if (flow->reader.joinable()) flow->reader.join();
    flow->upstream->close();
  }
  listen_->close();
  running_ = false;
}

LossyForwarder::Flow* LossyForwarder::flowFor(const SocketAddress& client) {
  std::lock_guard lock(mutex_);
  if (auto it = flows_.find(key(client)); it != flows_.end()) return it->second.get();
  // With the table full, a new client gets no flow and its datagrams are skipped uncounted; known
  // clients were found above and go on.
  if (flows_.size() >= kMaxClients) return nullptr;
  std::shared_ptr<UdpSocket> upstream = UdpSocket::open();
  if (!upstream || !upstream->bind(*SocketAddress::parse("127.0.0.1", 0))) return nullptr;
  upstream->setReceiveBuffer(4 << 20);
  upstream->setSendBuffer(4 << 20);
  auto flow = std::make_unique<Flow>();
  flow->client = client;
  flow->upstream = std::move(upstream);
  // Flows are not removed while the threads run, so the size is the next free index: the third
  // client gets 2, and with it streams 4 and 5.
  flow->index = static_cast<uint32_t>(flows_.size());
  flow->toTarget = std::make_unique<ImpairmentPlan>(config_, 2 * flow->index);
  flow->toClient = std::make_unique<ImpairmentPlan>(config_, 2 * flow->index + 1);
  // The pointer stays valid when the unique_ptr moves into the map, because the Flow itself does
  // not move.
  Flow* raw = flow.get();
  flow->reader = std::thread([this, raw] { upstreamLoop(raw); });
  flows_.emplace(key(client), std::move(flow));
  return raw;
}

// A null plan forwards the datagram untouched, at once.
void LossyForwarder::impair(ImpairmentPlan* plan, uint32_t stream,
                            std::shared_ptr<UdpSocket> socket, const SocketAddress& to,
                            const uint8_t* data, size_t size) {
  // Drawn outside the lock: each plan is used by one thread only, toTarget by the listen thread
  // and toClient by its flow's reader.
  const ImpairmentDecision d = plan ? plan->next() : ImpairmentDecision{};
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  tally(counts_[stream], d);
  if (d.drop) return;
  auto due = plan ? now + config_.delay : now;
  // With a delay of 2 ms and a hold of 5 ms this one is due after 7 ms, so datagrams arriving less
  // than 5 ms later can overtake it.
  if (d.reorder) due += config_.reorderHold;
  std::vector<uint8_t> bytes(data, data + size);
  // Both copies share one due time; order_ breaks the tie, so equal due times leave in queueing
  // order.
  if (d.duplicate) queue_.push(Pending{due, order_++, socket, to, bytes});
  queue_.push(Pending{due, order_++, std::move(socket), to, std::move(bytes)});
  wake_.notify_one();
}

void LossyForwarder::listenLoop() {
  std::vector<uint8_t> buffer(kMaxDatagram);
  while (!stop_) {
    // The timeout bounds how long an idle socket keeps the loop from seeing stop_.
    if (!listen_->waitReadable(kPollInterval)) continue;
    for (;;) {
      auto r = listen_->recvFrom(buffer);
      if (r.status == UdpSocket::RecvStatus::kWouldBlock ||
          r.status == UdpSocket::RecvStatus::kError)
        break;
      Flow* flow = flowFor(r.from);
      if (!flow) continue;
      impair(config_.impairTowardTarget ? flow->toTarget.get() : nullptr, 2 * flow->index,
             flow->upstream, target_, buffer.data(), r.size);
    }
  }
}

void LossyForwarder::upstreamLoop(Flow* flow) {
  std::vector<uint8_t> buffer(kMaxDatagram);
  while (!stop_) {
    if (!flow->upstream->waitReadable(kPollInterval)) continue;
    for (;;) {
      auto r = flow->upstream->recvFrom(buffer);
      if (r.status == UdpSocket::RecvStatus::kWouldBlock ||
          r.status == UdpSocket::RecvStatus::kError)
        break;
      // Skipped before impair(), so a stranger's datagram neither uses up a decision nor shows in
      // the counts.
      if (!(r.from == target_)) continue;  // only the target answers through this flow
      impair(flow->toClient.get(), 2 * flow->index + 1, listen_, flow->client, buffer.data(), r.size);
    }
  }
}

void LossyForwarder::senderLoop() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (queue_.empty()) {
      wake_.wait_for(lock, kPollInterval);
      continue;
    }
    const auto due = queue_.top().due;
    if (std::chrono::steady_clock::now() < due) {
      // An earlier datagram may be queued meanwhile, so after any wake-up the loop looks at the
      // top again.
      wake_.wait_until(lock, due);
      continue;
    }
    Pending p = queue_.top();
    queue_.pop();
    // Sending without the lock lets the receiving threads go on queueing.
    lock.unlock();
    // A full send buffer on loopback is rare; a lost datagram here is the path's loss too.
    p.socket->sendTo(p.to, p.bytes);
    lock.lock();
  }
}

ImpairmentCounts LossyForwarder::towardTarget() const {
  std::lock_guard lock(mutex_);
  ImpairmentCounts sum;
  for (const auto& [s, c] : counts_)
    if (s % 2 == 0) sum += c;
  return sum;
}

ImpairmentCounts LossyForwarder::towardClients() const {
  std::lock_guard lock(mutex_);
  ImpairmentCounts sum;
  for (const auto& [s, c] : counts_)
    if (s % 2 == 1) sum += c;
  return sum;
}

ImpairmentCounts LossyForwarder::stream(uint32_t index) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(index);
  return it == counts_.end() ? ImpairmentCounts{} : it->second;
}

size_t LossyForwarder::clientCount() const {
  std::lock_guard lock(mutex_);
  return flows_.size();
}

}  // namespace quendix::testing

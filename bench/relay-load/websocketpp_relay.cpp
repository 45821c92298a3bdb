// A second anchor for bench/relay-load: the relay job as a user would write
// it plainly with websocketpp (Debian's libwebsocketpp-dev), a library of
// another design than Beast: one io_service run by every thread, a strand
// per connection, a message object per frame, and its own send queue.
// Rooms, join answers and counts, relaying to the other members, a store
// with retention and replay on join, /health. Not for use beyond the bench.
//
//   websocketpp-relay PORT [THREADS]
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace {

using Server = websocketpp::server<websocketpp::config::asio>;
using Handle = websocketpp::connection_hdl;
using Json = nlohmann::ordered_json;  // members in the order written, as the clients expect

constexpr std::int64_t kRetentionMs = 5 * 60 * 1000;
constexpr std::size_t kRoomPackets = 1000;
// Counted over all rooms together: 20 rooms at their full 1000 packets reach it, and from then on
// a new packet in one room can push out the oldest of another.
constexpr std::size_t kTotalPackets = 20000;
const std::string kLobby = "__presence__";

// Weak handles have no ==, so two are equal when neither orders before the other, the same test
// the maps' owner_less keys use. It holds for an expired handle too.
bool same(const Handle& a, const Handle& b) { return !a.owner_before(b) && !b.owner_before(a); }

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct Held {
  std::string room;
  std::uint64_t seq;
  Json payload;
  std::int64_t at;
  // The sender's connection address, kept only to compare and never dereferenced, so it does not
  // keep the connection alive.
  const void* from;
};

struct Room {
  std::map<Handle, std::string, std::owner_less<Handle>> members;  // -> nick
  // Points into Relay::store_, oldest first. expire() must drop a pointer here before its packet
  // leaves the store.
  std::deque<const Held*> held;
};

// One mutex covers all the state: open, close and message each take it and keep it while they
// send, so every member of a room is sent its records in the order the lock was won. send and
// expire rely on the caller holding it.
class Relay {
 public:
  explicit Relay(Server& s) : s_(s) {}

  void open(Handle h) {
    std::lock_guard<std::mutex> lock(m_);
    ++online_;
    joined_[h];
  }

  void close(Handle h) {
    std::lock_guard<std::mutex> lock(m_);
    // Lowered before the notes are built, so they already leave this connection out. With three
    // members in a room, the two that stay read "peers":2.
    --online_;
    auto it = joined_.find(h);
    if (it == joined_.end()) return;
    for (const std::string& id : it->second) {
      Room& r = rooms_[id];
      const std::string nick = r.members[h];
      r.members.erase(h);
      const std::string note =
          Json{{"type", "peer_left"}, {"chatHash", id}, {"nick", nick}, {"peers", r.members.size()}, {"online", online_}}
              .dump();
      for (auto& [other, _] : r.members) send(other, note);
      // A room with held packets outlives its last member, so a later join still gets the replay;
      // expire() removes it once they are gone.
      if (r.members.empty() && r.held.empty()) rooms_.erase(id);
    }
    joined_.erase(it);
  }

  void message(Handle h, Server::message_ptr msg) {
    if (msg->get_opcode() != websocketpp::frame::opcode::text) return;
    // With exceptions off, bad JSON gives a discarded value, which is_object() below turns away.
    Json m = Json::parse(msg->get_payload(), nullptr, false);
    if (!m.is_object() || !m.contains("chatHash") || !m["chatHash"].is_string()) return;
    const std::string id = m["chatHash"];
    const std::string type = m.value("type", "");
    std::lock_guard<std::mutex> lock(m_);
    if (type == "join" && m.contains("nick") && m["nick"].is_string()) {
      Room& r = rooms_[id];
      // Taken before the insert. A repeated join updates the nick and gets the answer and replay
      // again, but the others hear no second peer_joined.
      const bool fresh = !r.members.count(h);
      r.members[h] = m["nick"];
      joined_[h].insert(id);
      send(h, Json{{"type", "joined"}, {"chatHash", id}, {"peers", r.members.size()}, {"online", online_}}.dump());
      // Runs after the member is added: expire() erases a room with neither members nor packets,
      // which would leave r dangling.
      expire();
      for (const Held* p : r.held) {
        if (p->from == h.lock().get()) continue;
        // A copy, so the "replayed" mark stays out of the stored packet.
        Json payload = p->payload;
        payload["replayed"] = true;
        send(h, Json{{"type", "packet"}, {"chatHash", id}, {"seq", p->seq}, {"payload", payload}, {"online", online_}}.dump());
      }
      if (fresh) {
        const std::string note =
            Json{{"type", "peer_joined"}, {"chatHash", id}, {"peers", r.members.size()}, {"online", online_}}.dump();
        for (auto& [other, _] : r.members)
          if (!same(other, h)) send(other, note);
      }
    } else if (type == "packet" && m.contains("seq") && m["seq"].is_number_unsigned() && m.contains("payload") &&
               m["payload"].is_object()) {
      // find, not [], so a packet for an unknown room does not create one.
      auto it = rooms_.find(id);
      if (it == rooms_.end() || !it->second.members.count(h)) return;
      Room& r = it->second;
      const std::string out =
          Json{{"type", "packet"}, {"chatHash", id}, {"seq", m["seq"]}, {"payload", m["payload"]}, {"online", online_}}
              .dump();
      for (auto& [other, _] : r.members)
        if (!same(other, h)) send(other, out);
      if (id != kLobby) {
        // The payload is moved out here, so the outgoing text has to be built before this.
        store_.push_back(Held{id, m["seq"], std::move(m["payload"]), now_ms(), h.lock().get()});
        r.held.push_back(&store_.back());
        // Drops only the room's pointer; the packet stays in store_ and counts toward the total
        // until expire() reaches it.
        if (r.held.size() > kRoomPackets) r.held.pop_front();
        expire();
      }
    }
  }

 private:
  void send(Handle h, const std::string& text) {
    // Taking the error code keeps a failed send from throwing, so one closing peer does not stop
    // the loop over the others.
    websocketpp::lib::error_code ec;
    s_.send(h, text, websocketpp::frame::opcode::text, ec);
  }

  // Oldest first: past the retention time or the total bound.
  void expire() {
    const std::int64_t cutoff = now_ms() - kRetentionMs;
    // Packets are stamped and appended under the lock, so the scan can stop at the first one worth
    // keeping. At now = 1,000,000 the cutoff is 700,000: a packet stamped 700,000 goes, 700,001
    // stays.
    while (!store_.empty() && (store_.front().at <= cutoff || store_.size() > kTotalPackets)) {
      const Held* p = &store_.front();
      auto it = rooms_.find(p->room);
      if (it != rooms_.end()) {
        auto& held = it->second.held;
        // May find nothing, when the room's own bound already dropped the pointer.
        for (auto h = held.begin(); h != held.end(); ++h)
          if (*h == p) {
            held.erase(h);
            break;
          }
        if (it->second.members.empty() && held.empty()) rooms_.erase(it);
      }
      store_.pop_front();
    }
  }

  Server& s_;
  std::mutex m_;
  std::size_t online_ = 0;
  std::map<std::string, Room> rooms_;
  // The reverse of Room::members, so close() visits just the rooms this connection joined.
  std::map<Handle, std::set<std::string>, std::owner_less<Handle>> joined_;
  // A deque because push_back and pop_front leave the addresses of the other elements valid, which
  // Room::held depends on.
  std::deque<Held> store_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: websocketpp-relay PORT [THREADS]\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  const int threads = argc > 2 ? std::max(1, std::stoi(argv[2])) : 1;
  Server server;
  Relay relay(server);
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
  server.init_asio();
  server.set_reuse_addr(true);
  server.set_listen_backlog(4096);
  server.set_open_handler([&](Handle h) {
    boost::system::error_code ec;
    server.get_con_from_hdl(h)->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    relay.open(h);
  });
  server.set_close_handler([&](Handle h) { relay.close(h); });
  // A connection that fails before opening was never counted by open(), so there is nothing to
  // undo.
  server.set_fail_handler([](Handle) {});
  server.set_message_handler([&](Handle h, Server::message_ptr m) { relay.message(h, std::move(m)); });
  server.set_http_handler([&](Handle h) {
    auto con = server.get_con_from_hdl(h);
    const bool health = con->get_resource() == "/health";
    con->set_status(health ? websocketpp::http::status_code::ok : websocketpp::http::status_code::not_found);
    con->set_body(health ? "ok\n" : "not found\n");
  });
  server.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  server.start_accept();
  std::fprintf(stderr, "websocketpp relay on 127.0.0.1:%u, %d threads\n", port, threads);
  std::vector<std::thread> pool;
  // The main thread runs the loop as well, so THREADS = 4 starts three here. Handlers of different
  // connections can then run at the same time.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { server.run(); });
  server.run();
  for (auto& t : pool) t.join();
  return 0;
}

// Our own subscriber connection against real redis-servers on loopback, a
// single one and three masters of a sharded one, and against a fake server
// on a raw socket for the replies no real server sends.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>

#include "redis_broker.h"
#include "redis_slots.h"
#include "redis_subscriber.h"
#include "redis_support.h"

using namespace velocrin::relay;
using namespace velocrin::relay::testing;
using namespace std::chrono_literals;

namespace {

using Mode = RedisSubscriber::Mode;

// What a subscriber reported, for the test's thread to wait on.
struct Recorded {
  // Held while an event changes the fields below and while wait() evaluates its condition, because
  // events come on the loop's thread and the test waits on its own.
  std::mutex m;
  std::condition_variable cv;
  // Goes up again when channels added later are confirmed, not only on a new connection, so tests
  // wait for 2 or 3 as they add channels.
  int ups = 0;
  std::vector<std::string> downs, dropped;
  std::vector<std::pair<std::string, std::string>> messages;  // channel, payload
  std::vector<std::pair<std::string, Redirect>> moved;

  RedisSubscriber::Events events() {
    // The change is made under the lock and then announced, so a waiting test cannot miss it
    // between checking its condition and going to sleep.
    auto note = [this](auto change) {
      std::lock_guard<std::mutex> lock(m);
      change();
      cv.notify_all();
    };
    // Each handler copies `note`, which holds only a pointer to this record, so the record must
    // stay at its address for as long as the subscriber can report. The views are copied into
    // strings before the handler returns.
    return {[=, this] { note([this] { ++ups; }); },
            [=, this](std::string_view ch, std::string_view payload) {
              note([&] { messages.emplace_back(ch, payload); });
            },
            [=, this](const std::string& why) { note([&] { downs.push_back(why); }); },
            [=, this](const std::string& ch) { note([&] { dropped.push_back(ch); }); },
            [=, this](const std::string& ch, const Redirect& to) { note([&] { moved.emplace_back(ch, to); }); }};
  }
  template <class F>
  bool wait(F done, std::chrono::milliseconds limit = 10s) {
    // `done` runs with m held and may read the fields directly. It must not call message_count(),
    // which would lock the same mutex twice. The result is false when the limit passes with the
    // condition still unmet.
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, [&] { return done(); });
  }
  std::size_t message_count() {
    std::lock_guard<std::mutex> lock(m);
    return messages.size();
  }
};

// An event loop on a thread of its own, and subscribers made, driven and
// destroyed on it.
class Subscribers : public ::testing::Test {
 protected:
  boost::asio::io_context ioc;
  // Keeps ioc.run() from returning while no subscriber has anything pending. It is declared
  // between the context and the thread because members are initialised in that order, and the
  // thread needs both.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{ioc.get_executor()};
  std::thread loop{[this] { ioc.run(); }};
  std::deque<Recorded> records;  // outlive the subscribers that report to them
  std::vector<std::unique_ptr<RedisSubscriber>> subs;

  // A deque keeps references to its elements valid when it grows at the end, so a test can hold
  // one record while asking for the next.
  Recorded& recorded() { return records.emplace_back(); }

  void TearDown() override {
    // The order matters: the subscribers go while the loop still runs, then the guard is released
    // so that run() can return, then the thread is joined. Joining before the release would wait
    // forever.
    on_loop([this] {
      subs.clear();
      return 0;
    });
    work.reset();
    loop.join();
  }
  template <class F>
  auto on_loop(F f) -> decltype(f()) {
    // The posted handler refers to a task on the caller's stack, which is sound because the caller
    // blocks on the future until it has run. An exception from `f` comes out of get(). Called from
    // the loop's own thread, this would wait for itself.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    boost::asio::post(ioc, [&task] { task(); });
    return fut.get();
  }
  // Subscribed to `channels` and started.
  RedisSubscriber& make(RedisEndpoint to, Mode mode, Recorded& rec, const std::vector<std::string>& channels,
                        std::size_t max_reply = 64 * kMiB) {
    // The channels are given before start(), so they are known before there is a connection. The
    // reference stays good until `subs` is cleared: the vector may move its pointers, but the
    // subscribers stay where they are.
    return *on_loop([&] {
      subs.push_back(std::make_unique<RedisSubscriber>(ioc, to, mode, max_reply, rec.events()));
      subs.back()->subscribe(channels);
      subs.back()->start();
      return subs.back().get();
    });
  }
  // Plain and sharded channels are separate in Redis: a channel taken with SSUBSCRIBE hears
  // SPUBLISH only, and one taken with SUBSCRIBE hears PUBLISH.
  static std::string publish_verb(Mode mode) { return mode == Mode::sharded ? "SPUBLISH" : "PUBLISH"; }
};

class BothModes : public Subscribers, public ::testing::WithParamInterface<Mode> {};

// The mode's name becomes the end of each test's name, so a failure shows which kind of
// subscription it came from.
INSTANTIATE_TEST_SUITE_P(Subscriber, BothModes, ::testing::Values(Mode::plain, Mode::sharded),
                         [](const auto& p) { return p.param == Mode::plain ? "plain" : "sharded"; });

TEST_P(BothModes, HandsOverEveryMessageInOrderAndByteExact) {
  RedisServer redis;
  Recorded& rec = recorded();
  make(redis.endpoint(), GetParam(), rec, {"vr:ch:a"});
  ASSERT_TRUE(rec.wait([&] { return rec.ups == 1; }));
  std::vector<std::string> sent;
  for (int i = 0; i < 300; ++i) {
    // Every seventh message, from m0 on, ends in a NUL, a line end and what looks like the header
    // of an array of three. A reader that searched for line ends instead of counting bytes would
    // split it. The length 7 is given because the string would otherwise end at the NUL.
    sent.push_back("m" + std::to_string(i) + (i % 7 == 0 ? std::string("\0\r\n*3\r\n", 7) : ""));
    // The reply counts the receivers, so "1" also shows that the subscription is still in place
    // for this message.
    ASSERT_EQ(redis.command({publish_verb(GetParam()), "vr:ch:a", sent.back()}), "1");
  }
  ASSERT_TRUE(rec.wait([&] { return rec.messages.size() == sent.size(); }));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(rec.messages[i].first, "vr:ch:a");
    EXPECT_EQ(rec.messages[i].second, sent[i]) << i;
  }
  EXPECT_TRUE(rec.downs.empty());
}

// Channels in many slots: SSUBSCRIBE takes one slot per command.
TEST_P(BothModes, ManyChannelsEachWithItsOwnAndNoneAfterUnsubscribing) {
  RedisServer redis;
  Recorded& rec = recorded();
  std::vector<std::string> channels;
  for (int i = 0; i < 200; ++i) channels.push_back("room:" + std::to_string(i));
  RedisSubscriber& sub = make(redis.endpoint(), GetParam(), rec, channels);
  ASSERT_TRUE(rec.wait([&] { return rec.ups == 1; }));
  // Published in the reverse of the order subscribed, so a mix-up of channels cannot pass by
  // matching positions. Each payload names its channel, and the first to arrive must be room:199.
  for (int i = 199; i >= 0; --i)
    ASSERT_EQ(redis.command({publish_verb(GetParam()), channels[i], "to " + channels[i]}), "1");
  ASSERT_TRUE(rec.wait([&] { return rec.messages.size() == 200; }));
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ("to " + rec.messages[i].first, rec.messages[i].second);
  EXPECT_EQ(rec.messages.front().first, "room:199");

  const std::vector<std::string> gone(channels.begin(), channels.begin() + 100);
  // Both calls are made in one handler on the loop, so the unsubscriptions are asked for before
  // "late" is.
  on_loop([&] {
    sub.unsubscribe(gone);
    sub.subscribe({"late"});
    return 0;
  });
  ASSERT_TRUE(rec.wait([&] { return rec.ups == 2; }));  // "late" confirmed, after the unsubscriptions
  // No receiver is left for a channel given up: the server itself has dropped it, rather than the
  // subscriber filtering its messages out.
  EXPECT_EQ(redis.command({publish_verb(GetParam()), gone[5], "x"}), "0");
  EXPECT_EQ(redis.command({publish_verb(GetParam()), "late", "y"}), "1");
  ASSERT_TRUE(rec.wait([&] { return rec.messages.size() == 201; }));
  EXPECT_EQ(rec.messages.back(), (std::pair<std::string, std::string>{"late", "y"}));
  // 200 channels less the 100 given up, plus "late".
  EXPECT_EQ(on_loop([&] { return sub.channels().size(); }), 101u);
}

TEST_P(BothModes, ALargeMessageComesWholeAndOneOverTheBoundIsAFault) {
  RedisServer redis({"--proto-max-bulk-len", "64mb"});
  Recorded &roomy = recorded(), &tight = recorded();
  // The payload of 20 MiB lies between the two bounds: under the 24 MiB of this subscriber, over
  // the 1 MiB of the next.
  make(redis.endpoint(), GetParam(), roomy, {"big"}, 24 * kMiB);
  make(redis.endpoint(), GetParam(), tight, {"big"}, 1 * kMiB);
  ASSERT_TRUE(roomy.wait([&] { return roomy.ups == 1; }));
  ASSERT_TRUE(tight.wait([&] { return tight.ups == 1; }));
  std::string payload(20 * kMiB, '\0');
  // The product is taken before the shift and cut to a byte, giving 0, 16, 32, 49 and so on.
  // Varied bytes show a piece put in the wrong place, which a payload of equal bytes would hide.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 >> 3);
  // Both are counted, since the server counts whom it sends to; the tight one fails only as it
  // reads.
  ASSERT_EQ(redis.command({publish_verb(GetParam()), "big", payload}), "2");
  ASSERT_TRUE(tight.wait([&] { return !tight.downs.empty(); }));
  ASSERT_EQ(redis.command({publish_verb(GetParam()), "big", "after"}), "1");  // the tight one is gone
  ASSERT_TRUE(roomy.wait([&] { return roomy.messages.size() == 2; }, 30s));
  // Compared inside EXPECT_TRUE because a failed EXPECT_EQ would print the 20 MiB strings.
  EXPECT_TRUE(roomy.messages[0].second == payload);
  EXPECT_EQ(roomy.messages[1].second, "after");
  EXPECT_EQ(tight.downs, std::vector<std::string>{"a reply over 1048576 bytes"});
  EXPECT_TRUE(tight.messages.empty());
}

TEST_P(BothModes, AStoppedServerIsDownOnceAndServesAgainAfterStart) {
  RedisServer redis;
  Recorded& rec = recorded();
  RedisSubscriber& sub = make(redis.endpoint(), GetParam(), rec, {"ch"});
  ASSERT_TRUE(rec.wait([&] { return rec.ups == 1; }));
  redis.stop();
  ASSERT_TRUE(rec.wait([&] { return !rec.downs.empty(); }));
  std::this_thread::sleep_for(4s);  // past the watchdog's silence limit
  // Exactly one entry: the watchdog must not report a second loss for a connection already known
  // to be closed.
  EXPECT_EQ(rec.downs, std::vector<std::string>{"connection closed"});
  EXPECT_FALSE(on_loop([&] { return sub.connected(); }));

  on_loop([&] {
    sub.start();  // nobody listens: refused, reported
    return 0;
  });
  ASSERT_TRUE(rec.wait([&] { return rec.downs.size() == 2; }));
  // rfind with position 0 tests for a prefix. The rest of the text is the reason for the failure
  // and is left open.
  EXPECT_EQ(rec.downs[1].rfind("cannot connect: ", 0), 0u) << rec.downs[1];
  redis.start();
  on_loop([&] {
    sub.start();
    return 0;
  });
  ASSERT_TRUE(rec.wait([&] { return rec.ups == 2; }));
  // "ch" was not subscribed again by the test: the subscriber kept its channels through both
  // failures and asked for them itself on the new connection.
  EXPECT_EQ(redis.command({publish_verb(GetParam()), "ch", "again"}), "1");
  ASSERT_TRUE(rec.wait([&] { return rec.messages.size() == 1; }));
  EXPECT_EQ(rec.messages[0].second, "again");
  EXPECT_EQ(rec.downs.size(), 2u);
}

// PUBLISH after AUTH, on a connection of its own: how many got it.
long long authed_publish(const RedisServer& redis, const std::string& channel, const std::string& payload) {
  redisContext* c = redisConnect("127.0.0.1", redis.port());
  freeReplyObject(redisCommand(c, "AUTH s3cret"));
  // %b takes a pointer and a length, so names and payloads are sent by size and may hold any
  // bytes.
  auto* r = static_cast<redisReply*>(
      redisCommand(c, "PUBLISH %b %b", channel.data(), channel.size(), payload.data(), payload.size()));
  // -1 stands for a missing reply or one that is no integer, such as an error, and so differs from
  // 0, which means that nobody was subscribed.
  const long long n = r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
  if (r) freeReplyObject(r);
  redisFree(c);
  return n;
}

TEST_F(Subscribers, ReachesAServerByPasswordAndByUnixPath) {
  // The process id keeps test processes running side by side from using the same socket file.
  const std::string path = std::filesystem::temp_directory_path() / ("vr-sub-" + std::to_string(getpid()) + ".sock");
  RedisServer redis({"--requirepass", "s3cret", "--unixsocket", path, "--unixsocketperm", "700"});
  struct Case {
    std::string name;
    bool unix_path;
    std::string password;
    // Otherwise the start of the expected report. A wrong password fails at authentication, while
    // an empty one shows up as the server's NOAUTH refusal.
    std::string down;  // "" when it serves
  } cases[] = {
      {"tcp, right password", false, "s3cret", ""},
      {"unix path, right password", true, "s3cret", ""},
      {"wrong password", false, "nope", "authentication failed: "},
      {"no password", true, "", "refused: NOAUTH"},
  };
  for (const auto& c : cases) {
    Recorded& rec = recorded();
    RedisEndpoint to = redis.endpoint();
    to.password = c.password;
    // The host is cleared so that the endpoint names the socket path alone; the comma puts both
    // assignments under the condition.
    if (c.unix_path) to.host.clear(), to.unix_path = path;
    make(to, Mode::plain, rec, {"ch"});
    if (c.down.empty()) {
      ASSERT_TRUE(rec.wait([&] { return rec.ups == 1; })) << c.name;
      EXPECT_EQ(authed_publish(redis, "ch", c.name), 1) << c.name;
      ASSERT_TRUE(rec.wait([&] { return rec.messages.size() == 1; })) << c.name;
      EXPECT_EQ(rec.messages[0].second, c.name);
      EXPECT_TRUE(rec.downs.empty()) << c.name;
    } else {
      ASSERT_TRUE(rec.wait([&] { return !rec.downs.empty(); })) << c.name;
      EXPECT_EQ(rec.downs[0].rfind(c.down, 0), 0u) << c.name << ": " << rec.downs[0];
      EXPECT_EQ(rec.ups, 0) << c.name;
    }
    // Every case uses the channel "ch" on the same server. A subscriber left over from an earlier
    // case would be counted by the next publish, which expects exactly 1.
    on_loop([this] {
      subs.clear();
      return 0;
    });
  }
}

// The broker's own subscriber, cut off by the server: the node stops serving,
// says so once, subscribes again by itself and serves again.
TEST(BrokerSubscriber, AKilledSubscriptionIsOneTroubleThenServesAgain) {
  RedisServer redis;
  std::mutex m;
  std::vector<std::string> troubles;
  std::atomic<int> unavailable{0};
  // The handlers refer to the locals above, which are declared before the node and therefore
  // outlive it.
  BrokerEvents events{{},
                      [&](const std::string& t) {
                        std::lock_guard<std::mutex> lock(m);
                        troubles.push_back(t);
                      },
                      [&] { ++unavailable; },
                      {}};
  RedisBroker node(Limits{}, redis.endpoint(), "a", std::move(events));
  node.start();
  // Polls for about five seconds, then asks once more, so the result is the state at the end and
  // not merely that the time ran out.
  auto until = [](auto f) {
    for (int i = 0; i < 500 && !f(); ++i) std::this_thread::sleep_for(10ms);
    return f();
  };
  ASSERT_TRUE(until([&] { return node.healthy(); }));
  EXPECT_EQ(redis.command({"PUBLISH", "vr:ch:a", "1:H"}), "1");  // a heartbeat, as the node sends itself
  // The reply is the number of connections killed: the node holds a single subscribing one, and
  // only that kind is cut.
  ASSERT_EQ(redis.command({"CLIENT", "KILL", "TYPE", "pubsub"}), "1");
  // The loss is awaited first. Right after the kill the node may still call itself healthy, and
  // the next wait would then pass before anything had happened.
  ASSERT_TRUE(until([&] { return unavailable.load() == 1; }));
  ASSERT_TRUE(until([&] { return node.healthy(); }));
  EXPECT_EQ(redis.command({"PUBLISH", "vr:ch:a", "1:H"}), "1");
  // The lock is taken only after stop(), so a handler that needs m during the stop is not held up
  // by this thread.
  node.stop();
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(troubles, std::vector<std::string>{"redis: connection closed"});
  EXPECT_EQ(unavailable.load(), 1);
}

// Three masters; a channel lives on the master of its slot.
class OnShards : public Subscribers {
 protected:
  RedisClusterServers servers;
  // The form in which a MOVED reply names a master, for comparing with Redirect::to.
  static std::string address(RedisServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }
  // A channel whose slot `s` serves.
  std::string channel_on(RedisServer& s, const std::string& stem) {
    // Tries {n0}, {n1} and so on until one falls to `s`. The braces make a hash tag, so only the
    // text inside decides the slot, and whatever a caller appends after them stays in that slot.
    for (int i = 0;; ++i)
      if (&servers.holder("{" + stem + std::to_string(i) + "}") == &s) return "{" + stem + std::to_string(i) + "}";
  }
};

TEST_F(OnShards, AChannelOnAnotherMasterIsMovedAndOneWhoseSlotMovesIsDropped) {
  ASSERT_TRUE(servers.ok());
  RedisServer& home = servers.server(0);
  RedisServer& away = servers.server(1);
  // Both share one hash tag, so they lie in one slot and move together.
  const std::string news = channel_on(home, "n"), sport = news + "sport";
  // Channels of away's own, in as many slots: one SSUBSCRIBE names one slot.
  std::vector<std::string> local;
  for (const char* stem : {"a", "b", "c", "d", "e"}) local.push_back(channel_on(away, stem));
  std::vector<std::string> asked = local;
  // The two foreign channels go in after the second of five local ones, so refusals come between
  // confirmations and each answer must still be matched to its own request.
  asked.insert(asked.begin() + 2, {news, sport});

  // Two channels of home's slot asked of away, beside its own.
  Recorded& rec_away = recorded();
  RedisSubscriber& on_away = make(away.endpoint(), Mode::sharded, rec_away, asked);
  // Up is reported although two of the seven were refused: a channel that was moved no longer
  // counts as waiting for confirmation.
  ASSERT_TRUE(rec_away.wait([&] { return rec_away.moved.size() == 2 && rec_away.ups == 1; }));
  for (const auto& [ch, to] : rec_away.moved) {
    EXPECT_TRUE(ch == news || ch == sport) << ch;
    EXPECT_EQ(to.to, address(home));
    EXPECT_EQ(to.slot, key_slot(news));
    EXPECT_FALSE(to.ask);
  }
  // Moved channels are taken off the subscriber's list, and the rest keep the order in which they
  // were asked for. Following the redirect is left to the owner.
  EXPECT_EQ(on_loop([&] { return on_away.channels(); }), local);

  // Given up before its answer came: the server answers MOVED to both the
  // SSUBSCRIBE and the SUNSUBSCRIBE, and neither is news to the owner.
  on_loop([&] {
    on_away.subscribe({news});
    on_away.unsubscribe({news});
    return 0;
  });
  for (const auto& ch : local) EXPECT_EQ(away.command({"SPUBLISH", ch, "here"}), "1") << ch;
  ASSERT_TRUE(rec_away.wait([&] { return rec_away.messages.size() == local.size(); }));
  // Still the two from the first round; the later MOVED for `news` was not reported.
  EXPECT_EQ(rec_away.moved.size(), 2u);
  EXPECT_EQ(rec_away.ups, 2);  // nothing left unconfirmed once both answers came

  Recorded& rec_home = recorded();
  RedisSubscriber& on_home = make(home.endpoint(), Mode::sharded, rec_home, {news, sport});
  ASSERT_TRUE(rec_home.wait([&] { return rec_home.ups == 1; }));
  EXPECT_EQ(home.command({"SPUBLISH", news, "n1"}), "1");
  ASSERT_TRUE(rec_home.wait([&] { return rec_home.messages.size() == 1; }));

  // The slot goes to away: home ends both subscriptions by itself.
  const std::string away_id = away.command({"CLUSTER", "MYID"});
  // Told to all three masters, so that they agree on the new owner of the slot.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(servers.server(i).command({"CLUSTER", "SETSLOT", std::to_string(key_slot(news)), "NODE", away_id}), "OK");
  ASSERT_TRUE(rec_home.wait([&] { return rec_home.dropped.size() == 2; }));
  // Compared as sets because the order in which the two are dropped does not matter.
  EXPECT_EQ(std::set<std::string>(rec_home.dropped.begin(), rec_home.dropped.end()),
            (std::set<std::string>{news, sport}));
  // Losing every channel this way is no fault: the connection stays open with an empty list.
  EXPECT_TRUE(on_loop([&] { return on_home.channels().empty() && on_home.connected(); }));

  on_loop([&] {
    on_away.subscribe({news});
    return 0;
  });
  // The third up on this connection: the first for its five channels, the second after the pair
  // given up, this one for `news`.
  ASSERT_TRUE(rec_away.wait([&] { return rec_away.ups == 3; }));
  EXPECT_EQ(away.command({"SPUBLISH", news, "n2"}), "1");
  ASSERT_TRUE(rec_away.wait([&] { return rec_away.messages.size() == local.size() + 1; }));
  EXPECT_EQ(rec_away.messages.back(), (std::pair<std::string, std::string>{news, "n2"}));
  EXPECT_TRUE(rec_away.downs.empty());
  EXPECT_TRUE(rec_home.downs.empty());
  // Only "n1": what was published after the move went to the other master.
  EXPECT_EQ(rec_home.messages.size(), 1u);
}

// A server on a raw loopback socket: it reads what the client sends first,
// answers `reply` (a byte at a time if asked), and keeps the connection
// open until the client closes it; or it hangs up at once.
class FakeServer {
 public:
  FakeServer(std::string reply, bool bytewise, bool hang_up) {
    // Serves a single connection with blocking calls. The acceptor already listens by the time the
    // thread starts, so a client may connect before accept is reached.
    thread_ = std::thread([this, reply = std::move(reply), bytewise, hang_up] {
      boost::system::error_code ec;
      tcp::socket c(ctx_);
      acceptor_.accept(c, ec);
      if (ec) return;
      // Kept for the destructor, which runs on another thread and must be able to end a read
      // blocked on this connection.
      conn_ = c.native_handle();
      char buf[4096];
      // Read first: closing with unread bytes would be a reset, not a close.
      if (c.read_some(boost::asio::buffer(buf), ec) == 0 || hang_up) return;
      // The whole reply in one piece, or one byte per write. An empty reply skips the loop, and
      // the server then only reads until the client closes, which is how the silent case is made.
      const std::size_t step = bytewise ? 1 : std::max<std::size_t>(reply.size(), 1);
      for (std::size_t at = 0; at < reply.size() && !ec; at += step) {
        boost::asio::write(c, boost::asio::buffer(reply.data() + at, std::min(step, reply.size() - at)), ec);
        // The pause makes it likely that the client gets the bytes in separate reads.
        if (bytewise) std::this_thread::sleep_for(1ms);
      }
      while (!ec) c.read_some(boost::asio::buffer(buf), ec);
    });
  }
  ~FakeServer() {
    shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends a blocked accept
    // Ends a blocked read in the same way; -1 means that no client was accepted. Without these two
    // calls the join could wait forever.
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    thread_.join();
  }
  RedisEndpoint endpoint() const {
    RedisEndpoint e;
    e.host = "127.0.0.1";
    e.port = acceptor_.local_endpoint().port();
    return e;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  // Not run by anyone: the sockets need a context, but only blocking calls are made on them.
  boost::asio::io_context ctx_;
  // Port 0 lets the system choose a free one, and endpoint() reads back which it was. Many fakes
  // can therefore run at once.
  tcp::acceptor acceptor_{ctx_, {boost::asio::ip::address_v4::loopback(), 0}};
  std::atomic<int> conn_{-1};
  std::thread thread_;
};

// A Redis bulk string, its length counted in bytes: "ch" becomes $2, a line end, ch, a line end.
std::string bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }
// `tail` is one element already encoded, counted in the header when present. With the parts
// "subscribe" and "ch" and the tail ":1\r\n" the array is announced as *3. More than one element
// in the tail would make the count wrong.
std::string push(const std::vector<std::string>& parts, const std::string& tail = "") {
  std::string out = "*" + std::to_string(parts.size() + (tail.empty() ? 0 : 1)) + "\r\n";
  for (const auto& p : parts) out += bulk(p);
  return out + tail;
}

// Every one is a fault; the subscriber says so once, and nothing else.
TEST_F(Subscribers, AMalformedOrRefusingAnswerIsOneDownAndNothingMore) {
  // Put before a bad reply, this brings the subscription up first, so the fault meets a subscriber
  // already confirmed rather than one still waiting.
  const std::string confirmed = push({"subscribe", "ch"}, ":1\r\n");
  const std::string unexpected = "protocol error: an unexpected reply";
  // The bounds apply to a reply as a whole: arrays of 3, 10 and 10 are each under 16 but make 23
  // together. The string announced as 2000000 bytes is faulted on the 1500000 that come, without
  // waiting for its end.
  struct Case {
    std::string name;
    Mode mode;
    std::string reply;
    std::string down;
    bool bytewise = false, hang_up = false;
  } cases[] = {
      {"a status", Mode::plain, "+OK\r\n", unexpected},
      {"an unasked pong", Mode::plain, "+PONG\r\n", unexpected},
      {"an integer", Mode::plain, ":5\r\n", unexpected},
      {"an empty array", Mode::plain, "*0\r\n", unexpected},
      {"a nil array", Mode::plain, "*-1\r\n", unexpected},
      {"a nil string", Mode::plain, "$-1\r\n", unexpected},
      {"another channel confirmed", Mode::plain, push({"subscribe", "other"}, ":1\r\n"), unexpected},
      {"a nil channel", Mode::plain, "*3\r\n$9\r\nsubscribe\r\n$-1\r\n:1\r\n", unexpected},
      {"a sharded confirmation", Mode::plain, push({"ssubscribe", "ch"}, ":1\r\n"), unexpected},
      {"a plain confirmation", Mode::sharded, push({"subscribe", "ch"}, ":1\r\n"), unexpected},
      {"a count that is text", Mode::plain, push({"subscribe", "ch", "1"}), unexpected},
      {"an unasked unsubscribe", Mode::plain, confirmed + push({"unsubscribe", "ch"}, ":0\r\n"), unexpected},
      {"a message of an integer", Mode::plain, confirmed + push({"message", "ch"}, ":1\r\n"), unexpected},
      {"a sharded message", Mode::plain, confirmed + push({"smessage", "ch", "x"}), unexpected},
      {"a message of four parts", Mode::plain, confirmed + push({"message", "ch", "x", "y"}), unexpected},
      {"an unknown push", Mode::plain, confirmed + push({"gossip", "ch", "x"}), unexpected},
      {"a pong never asked", Mode::plain, confirmed + push({"pong", ""}), unexpected},
      {"an unknown type byte", Mode::plain, "!oops\r\n", "protocol error: Protocol error, got \"!\" as reply type byte"},
      {"arrays nested too deep", Mode::plain, "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n",
       "protocol error: No support for nested multi bulk replies with depth > 7"},
      {"an array of two billion", Mode::plain, "*2147483647\r\n", "a reply of more than 16 elements"},
      {"many arrays of many", Mode::plain, "*3\r\n*10\r\n*10\r\n", "a reply of more than 16 elements"},
      {"a string over the bound", Mode::plain, "$2000000\r\n" + std::string(1500000, 'x'),
       "a reply over 1048576 bytes"},
      {"a message over the bound", Mode::plain, confirmed + push({"message", "ch", std::string(1100000, 'x')}),
       "a reply over 1048576 bytes"},
      {"an error", Mode::plain, "-ERR nope\r\n", "refused: ERR nope"},
      {"MOVED without a cluster", Mode::plain, "-MOVED 12 127.0.0.1:1\r\n", "refused: MOVED 12 127.0.0.1:1"},
      {"an ASK", Mode::sharded, "-ASK 12 127.0.0.1:1\r\n", "refused: ASK 12 127.0.0.1:1"},
      {"a MOVED to no slot", Mode::sharded, "-MOVED 99999 x\r\n", "refused: MOVED 99999 x"},
      {"an unasked error", Mode::plain, confirmed + "-ERR late\r\n", "protocol error: an unasked error"},
      {"silence", Mode::plain, "", "no answer for 3000 ms"},
      {"half a reply, then silence", Mode::plain, "*3\r\n$9\r\nsubsc", "no answer for 3000 ms"},
      {"a hang-up", Mode::plain, "", "connection closed", false, true},
  };
  // All cases run side by side, so the silent ones cost their three seconds once and not one after
  // another.
  std::vector<std::unique_ptr<FakeServer>> fakes;
  std::vector<Recorded*> recs;
  for (const auto& c : cases) {
    fakes.push_back(std::make_unique<FakeServer>(c.reply, c.bytewise, c.hang_up));
    recs.push_back(&recorded());
    make(fakes.back()->endpoint(), c.mode, *recs.back(), {"ch"}, 1 * kMiB);
  }
  // Expectations rather than assertions, so one case without a report does not keep the others
  // from being checked.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_TRUE(recs[i]->wait([&] { return !recs[i]->downs.empty(); })) << cases[i].name;
  std::this_thread::sleep_for(1500ms);  // a watchdog round or more after the faults
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The subscribers still live and could report while the record is read.
    std::lock_guard<std::mutex> lock(recs[i]->m);
    EXPECT_EQ(recs[i]->downs, std::vector<std::string>{cases[i].down}) << cases[i].name;
    EXPECT_TRUE(recs[i]->messages.empty()) << cases[i].name;
  }
  // The subscribers close their connections before the fakes, which are local to this test, are
  // destroyed.
  on_loop([this] {
    subs.clear();
    return 0;
  });
}

// The same fake server with what a real one would send, so that the faults
// above are the replies' and not the fake's.
TEST_F(Subscribers, AWellFormedAnswerFromTheFakeServesEvenAByteAtATime) {
  // A confirmation and three messages, the second on a channel not subscribed to and the last with
  // an empty payload.
  const std::string reply = push({"subscribe", "ch"}, ":1\r\n") + push({"message", "ch", "hi\r\n"}) +
                            push({"message", "elsewhere", "not asked"}) + push({"message", "ch", ""});
  for (bool bytewise : {false, true}) {
    FakeServer fake(reply, bytewise, false);
    Recorded& rec = recorded();
    make(fake.endpoint(), Mode::plain, rec, {"ch"}, 1 * kMiB);
    // Two of the three are handed over. The empty one comes after the one from "elsewhere", so by
    // the time it is here the stray message has been read and passed over.
    ASSERT_TRUE(rec.wait([&] { return rec.messages.size() == 2; })) << bytewise;
    std::this_thread::sleep_for(1500ms);  // a ping goes out; the fake never answers it
    std::lock_guard<std::mutex> lock(rec.m);
    EXPECT_EQ(rec.ups, 1);
    // front() is evaluated only when the expectation fails, which is when the list has an entry.
    EXPECT_TRUE(rec.downs.empty()) << rec.downs.front();
    EXPECT_EQ(rec.messages, (std::vector<std::pair<std::string, std::string>>{{"ch", "hi\r\n"}, {"ch", ""}}));
    on_loop([this] {
      subs.clear();
      return 0;
    });
  }
}

}  // namespace

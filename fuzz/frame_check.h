// A hub peer that checks every frame the hub hands it: valid JSON, a type
// the clients know, the online count the hub has now, sent only to members
// of the room it names and never back to the connection that sent it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub.h"

namespace velocrin::fuzz {

// Which connection (the hub's id for it) sent each frame the hub was given;
// the frames stay alive for the whole run so no address is reused.
class Senders {
 public:
  std::shared_ptr<const std::string> keep(std::string text, const relay::Peer& sender);
  // 0 for a frame the hub was never given.
  std::uint64_t sender_of(const std::string* frame) const;

 private:
  std::vector<std::shared_ptr<const std::string>> frames_;
  std::unordered_map<const std::string*, std::uint64_t> by_frame_;
};

class CheckingPeer : public relay::Peer {
 public:
  CheckingPeer(const relay::Hub& hub, const Senders& senders) : hub_(hub), senders_(senders) {}
  void deliver(const relay::FramePtr& frame) override;
  std::size_t received() const { return received_; }

 private:
  // The room of that id among the ones this peer joined.
  const relay::Room* room_named(std::string_view room) const;

  const relay::Hub& hub_;
  const Senders& senders_;
  std::size_t received_ = 0;
};

// The store within its bounds, and the stats and ledger answers in agreement
// with it.
void check_store(relay::Hub& hub, const relay::Limits& limits, std::int64_t now_ms);

bool valid_utf8(std::string_view text);
// What Beast lets through as a text message: UTF-8, except that a message
// whose last fragment is empty may end in a cut-off sequence.
bool utf8_but_for_its_end(std::string_view text);

}  // namespace velocrin::fuzz

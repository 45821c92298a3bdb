// The Redis side of the cluster: every change to shared state is one Lua
// script, so Redis runs it whole and in one order for all nodes. That order
// is the room's order: a script that stores a packet also publishes it, and
// a join reads what the room holds in the same step that makes the joiner a
// member, so no packet falls between the replay and the live stream.
//
// Keys (one Redis database, never a sharded cluster: scripts touch keys of
// many rooms):
//   vr:nodes         hash node -> its open WebSocket connections
//   vr:hb:<node>     heartbeat with a time to live; gone = node dead
//   vr:nm:<node>     set of rooms the node has members in
//   vr:m:<room>      hash member -> nick (member = "<node>/<boot tag>.<connection>")
//   vr:rn:<room>     hash node -> members of the room on that node
//   vr:s:<room>      stream of held packets: p payload, q seq, f sender, e empty
//   vr:rb:<room>     bytes held by the room
//   vr:ledger        stream of every held packet: r room, q seq, b bytes; the
//                    same entry ids as the room streams, oldest first
//   vr:bytes         bytes held in all
//   vr:rooms         set of conversation rooms with a member or a packet
//   vr:messages, vr:dropped, vr:limited   counters
//   vr:ch:<node>     the node's channel: everything it must deliver
//
// A channel message is fields as "<length>:<bytes>", the first being the
// kind: P packet, J peer_joined, L peer_left, H heartbeat.
#pragma once

namespace velocrin::relay::cluster_scripts {

inline constexpr const char* kCommon = R"lua(
local P = 'vr:'
local LOBBY = '__presence__'
local function field(s) s = tostring(s) return #s .. ':' .. s end
local function msg(...)
  local out = {}
  for i, v in ipairs({...}) do out[i] = field(v) end
  return table.concat(out)
end
local function online()
  local t = 0
  for _, v in ipairs(redis.call('HVALS', P .. 'nodes')) do t = t + tonumber(v) end
  return t
end
-- To every node with members in the room; with `from`, not to the sender's
-- node when the sender is its only member there: nothing to deliver.
local function publish(room, text, from)
  local from_node = from and string.match(from, '^(.*)/')
  local counts = redis.call('HGETALL', P .. 'rn:' .. room)
  for i = 1, #counts, 2 do
    if counts[i] ~= from_node or tonumber(counts[i + 1]) > 1 then
      redis.call('PUBLISH', P .. 'ch:' .. counts[i], text)
    end
  end
end
local function forget_if_empty(room)
  if redis.call('HLEN', P .. 'm:' .. room) == 0 and redis.call('XLEN', P .. 's:' .. room) == 0 then
    redis.call('DEL', P .. 's:' .. room, P .. 'rb:' .. room, P .. 'rn:' .. room)
    redis.call('SREM', P .. 'rooms', room)
  end
end
local function drop(room, id, bytes)
  redis.call('XDEL', P .. 's:' .. room, id)
  redis.call('XDEL', P .. 'ledger', id)
  redis.call('DECRBY', P .. 'rb:' .. room, bytes)
  redis.call('DECRBY', P .. 'bytes', bytes)
end
local function entry_field(fields, name)
  for i = 1, #fields, 2 do if fields[i] == name then return fields[i + 1] end end
end
-- -> the bytes it dropped, false when nothing is held
local function drop_oldest()
  local e = redis.call('XRANGE', P .. 'ledger', '-', '+', 'COUNT', 1)[1]
  if not e then return false end
  local room, bytes = entry_field(e[2], 'r'), tonumber(entry_field(e[2], 'b'))
  drop(room, e[1], bytes)
  forget_if_empty(room)
  return bytes
end
local function now_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
-- Drops what is older than the retention, a bounded amount per call.
local function expire(retention_ms)
  local cutoff = now_ms() - retention_ms
  for _ = 1, 1000 do
    local e = redis.call('XRANGE', P .. 'ledger', '-', '+', 'COUNT', 1)[1]
    if not e or tonumber(string.match(e[1], '^(%d+)')) > cutoff then return end
    drop_oldest()
  end
end
local function remove_member(node, member, room)
  local nick = redis.call('HGET', P .. 'm:' .. room, member)
  if not nick then return end
  redis.call('HDEL', P .. 'm:' .. room, member)
  if redis.call('HINCRBY', P .. 'rn:' .. room, node, -1) <= 0 then
    redis.call('HDEL', P .. 'rn:' .. room, node)
    redis.call('SREM', P .. 'nm:' .. node, room)
  end
  return nick
end
local function tell_left(room, member, nick, on)
  if room ~= LOBBY then
    publish(room, msg('L', room, '', member, '', redis.call('HLEN', P .. 'm:' .. room), on, nick))
  end
  forget_if_empty(room)
end
local function remove_node(node)
  local prefix = node .. '/'
  local rooms = redis.call('SMEMBERS', P .. 'nm:' .. node)
  redis.call('HDEL', P .. 'nodes', node)
  local on = online()
  for _, room in ipairs(rooms) do
    for _, member in ipairs(redis.call('HKEYS', P .. 'm:' .. room)) do
      if string.sub(member, 1, #prefix) == prefix then
        local nick = remove_member(node, member, room)
        tell_left(room, member, nick, on)
      end
    end
    redis.call('HDEL', P .. 'rn:' .. room, node)
  end
  redis.call('DEL', P .. 'nm:' .. node)
end
)lua";

// ARGV: node, member, room, nick, retention_ms
// -> {first join (0/1), peers, online, held entries}
inline constexpr const char* kJoin = R"lua(
local node, member, room, nick = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
expire(tonumber(ARGV[5]))
local first = redis.call('HSET', P .. 'm:' .. room, member, nick)
if first == 1 then
  redis.call('HINCRBY', P .. 'rn:' .. room, node, 1)
  redis.call('SADD', P .. 'nm:' .. node, room)
  if room ~= LOBBY then redis.call('SADD', P .. 'rooms', room) end
end
local peers = redis.call('HLEN', P .. 'm:' .. room)
local on = online()
if first == 1 and room ~= LOBBY then
  publish(room, msg('J', room, '', member, '', peers, on, ''))
end
local held = {}
if room ~= LOBBY then held = redis.call('XRANGE', P .. 's:' .. room, '-', '+') end
return {first, peers, on, held}
)lua";

// ARGV: member, room, seq, payload, payload empty (0/1), retention_ms,
//       room_packets, room_bytes, total_packets, total_bytes
// -> online
inline constexpr const char* kPacket = R"lua(
local member, room, seq, payload, empty = ARGV[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5]
local room_packets, room_bytes = tonumber(ARGV[7]), tonumber(ARGV[8])
local total_packets, total_bytes = tonumber(ARGV[9]), tonumber(ARGV[10])
local on = online()
if room == LOBBY then
  publish(room, msg('P', room, '', member, seq, 0, on, payload), member)
  return on
end
expire(tonumber(ARGV[6]))
redis.call('INCR', P .. 'messages')
local bytes = #payload
local id = ''
if bytes <= room_bytes and bytes <= total_bytes and room_packets > 0 and total_packets > 0 then
  local s = P .. 's:' .. room
  local n, held = redis.call('XLEN', s), tonumber(redis.call('GET', P .. 'rb:' .. room) or '0')
  while n > 0 and (n + 1 > room_packets or held + bytes > room_bytes) do
    local e = redis.call('XRANGE', s, '-', '+', 'COUNT', 1)[1]
    local size = #entry_field(e[2], 'p')
    drop(room, e[1], size)
    n, held = n - 1, held - size
  end
  n, held = redis.call('XLEN', P .. 'ledger'), tonumber(redis.call('GET', P .. 'bytes') or '0')
  while n > 0 and (n + 1 > total_packets or held + bytes > total_bytes) do
    local size = drop_oldest()
    n, held = n - 1, held - size
  end
  id = redis.call('XADD', P .. 'ledger', '*', 'r', room, 'q', seq, 'b', bytes)
  redis.call('XADD', s, id, 'p', payload, 'q', seq, 'f', member, 'e', empty)
  redis.call('INCRBY', P .. 'rb:' .. room, bytes)
  redis.call('INCRBY', P .. 'bytes', bytes)
  redis.call('SADD', P .. 'rooms', room)
end
publish(room, msg('P', room, id, member, seq, 0, on, payload), member)
return on
)lua";

// ARGV: node, member, room... ; the connection closes (counted first).
inline constexpr const char* kLeave = R"lua(
local node, member = ARGV[1], ARGV[2]
redis.call('HINCRBY', P .. 'nodes', node, -1)
local on = online()
for i = 3, #ARGV do
  local nick = remove_member(node, member, ARGV[i])
  if nick then tell_left(ARGV[i], member, nick, on) end
end
return on
)lua";

// ARGV: node, heartbeat ttl ms, dropped, limited (since the last beat).
// Keeps this node alive, gives signs of life on its own channel, adds its
// counters, and removes nodes whose heartbeat has run out.
inline constexpr const char* kBeat = R"lua(
local node = ARGV[1]
redis.call('INCRBY', P .. 'dropped', ARGV[3])
redis.call('INCRBY', P .. 'limited', ARGV[4])
redis.call('SET', P .. 'hb:' .. node, '1', 'PX', ARGV[2])
if not redis.call('HGET', P .. 'nodes', node) then redis.call('HSET', P .. 'nodes', node, 0) end
redis.call('PUBLISH', P .. 'ch:' .. node, msg('H'))
for _, n in ipairs(redis.call('HKEYS', P .. 'nodes')) do
  if n ~= node and redis.call('EXISTS', P .. 'hb:' .. n) == 0 then remove_node(n) end
end
return online()
)lua";

// ARGV: node, heartbeat ttl ms, connections open now. A node that (re)starts
// or finds Redis again first clears what an earlier life of it left.
inline constexpr const char* kStart = R"lua(
local node = ARGV[1]
remove_node(node)
redis.call('HSET', P .. 'nodes', node, ARGV[3])
redis.call('SET', P .. 'hb:' .. node, '1', 'PX', ARGV[2])
return online()
)lua";

// ARGV: node, change. A connection opened or was refused after all.
inline constexpr const char* kCount = R"lua(
redis.call('HINCRBY', P .. 'nodes', ARGV[1], tonumber(ARGV[2]))
return online()
)lua";

// ARGV: retention_ms, dropped, limited (this node's since the last beat)
// -> {online, messages, chats, stored, stored_bytes, dropped, limited}
inline constexpr const char* kStats = R"lua(
expire(tonumber(ARGV[1]))
local dropped = redis.call('INCRBY', P .. 'dropped', ARGV[2])
local limited = redis.call('INCRBY', P .. 'limited', ARGV[3])
return {online(), tonumber(redis.call('GET', P .. 'messages') or '0'), redis.call('SCARD', P .. 'rooms'),
        redis.call('XLEN', P .. 'ledger'), tonumber(redis.call('GET', P .. 'bytes') or '0'), dropped, limited}
)lua";

// ARGV: retention_ms -> held packets newest first: {id, {r, room, q, seq, b, bytes}}...
inline constexpr const char* kLedger = R"lua(
expire(tonumber(ARGV[1]))
return redis.call('XREVRANGE', P .. 'ledger', '+', '-')
)lua";

}  // namespace velocrin::relay::cluster_scripts

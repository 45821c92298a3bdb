// The Redis side of the cluster: every change to shared state is one Lua
// script, so Redis runs it whole and in one order for all nodes. That order
// is the room's order: a script that stores a packet also publishes it, and
// a join reads what the room holds in the same step that makes the joiner a
// member, so no packet falls between the replay and the live stream.
//
// Keys (scripts touch keys of many rooms: on a sharded Redis the broker puts
// all of them in one slot, as "vr:{vr}:..." for "vr:..."):
//   vr:nodes         hash node -> its open WebSocket connections
//   vr:hb:<node>     heartbeat with a time to live; gone = node dead
//   vr:nm:<node>     set of rooms the node has members in
//   vr:m:<room>      hash member -> nick (member = "<node>/<boot tag>.<connection>")
//   vr:r:<room>      hash: @<node> -> members of the room on that node,
//                    b bytes and c packets the room holds, f its floor: the
//                    id of the newest packet it dropped
//   vr:s:<room>      stream of packets: p payload, q seq, f sender, e empty;
//                    those at or below the floor are dropped, and trimmed
//                    away with the stream's next write (whole nodes at once)
//   vr:ledger        stream of every held packet: r room, q seq, b bytes; the
//                    same entry ids as the room streams, oldest first
//   vr:bytes         bytes held in all
//   vr:rooms         set of conversation rooms with a member or a packet
//   vr:messages, vr:dropped, vr:limited   counters
//   vr:ch:<node>     the node's channel: everything it must deliver
//
// The scripts that only renew, count or remove (the heartbeat, a leave, the
// counts, the stats) run even when Redis is at its maxmemory: what they add
// is a few bytes in keys that are there already. Those that store (a join,
// packets) are refused then, and the node counts that as dropped.
//
// A channel message is one or more records, each fields as
// "<length>:<bytes>", the first being the kind: P packet, J peer_joined,
// L peer_left (eight fields each), H heartbeat (one).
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
local function room_key(room) return P .. 'r:' .. room end
-- The nodes with members in the room: {node, members there}...
local function room_nodes(h)
  local out = {}
  for i = 1, #h, 2 do
    if string.byte(h[i], 1) == 64 then out[#out + 1] = {string.sub(h[i], 2), tonumber(h[i + 1])} end
  end
  return out
end
local function publish(room, text)
  for _, n in ipairs(room_nodes(redis.call('HGETALL', room_key(room)))) do
    redis.call('PUBLISH', P .. 'ch:' .. n[1], text)
  end
end
local function forget_if_empty(room)
  if redis.call('HLEN', P .. 'm:' .. room) == 0 and tonumber(redis.call('HGET', room_key(room), 'c') or '0') <= 0 then
    redis.call('DEL', P .. 's:' .. room, room_key(room))
    redis.call('SREM', P .. 'rooms', room)
  end
end
-- The id just after `id`: trimming below it drops `id` too.
local function after(id)
  local ms, sq = string.match(id, '^(%d+)-(%d+)$')
  return ms .. '-' .. (tonumber(sq) + 1)
end
local function drop(room, id, bytes)
  local k = room_key(room)
  redis.call('HSET', k, 'f', id)
  redis.call('HINCRBY', k, 'c', -1)
  redis.call('HINCRBY', k, 'b', -bytes)
  redis.call('XTRIM', P .. 's:' .. room, 'MINID', '~', after(id))
  redis.call('XDEL', P .. 'ledger', id)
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
  if redis.call('HINCRBY', room_key(room), '@' .. node, -1) <= 0 then
    redis.call('HDEL', room_key(room), '@' .. node)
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
    redis.call('HDEL', room_key(room), '@' .. node)
  end
  redis.call('DEL', P .. 'nm:' .. node)
end
-- The ledger's version: its newest id ever given and its length. A packet
-- stored moves the first, one dropped (with none stored) the second, so
-- equal versions mean equal ledgers and a node may answer from its copy.
local function ledger_version()
  if redis.call('EXISTS', P .. 'ledger') == 0 then return '0' end
  local info = redis.call('XINFO', 'STREAM', P .. 'ledger')
  return entry_field(info, 'last-generated-id') .. '/' .. redis.call('XLEN', P .. 'ledger')
end
)lua";

// ARGV: node, member, room, nick, retention_ms, the most packets to replay
// -> {first join (0/1), peers, online, held entries: the newest up to the most}
inline constexpr const char* kJoin = R"lua(
local node, member, room, nick = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
expire(tonumber(ARGV[5]))
local first = redis.call('HSET', P .. 'm:' .. room, member, nick)
if first == 1 then
  redis.call('HINCRBY', room_key(room), '@' .. node, 1)
  redis.call('SADD', P .. 'nm:' .. node, room)
  if room ~= LOBBY then redis.call('SADD', P .. 'rooms', room) end
end
local peers = redis.call('HLEN', P .. 'm:' .. room)
local on = online()
if first == 1 and room ~= LOBBY then
  publish(room, msg('J', room, '', member, '', peers, on, ''))
end
local held = {}
if room ~= LOBBY then
  local floor = redis.call('HGET', room_key(room), 'f')
  local newest = redis.call('XREVRANGE', P .. 's:' .. room, '+', floor and ('(' .. floor) or '-', 'COUNT', tonumber(ARGV[6]))
  for i = #newest, 1, -1 do held[#held + 1] = newest[i] end
end
return {first, peers, on, held}
)lua";

// A node's packets of one turn, in their order, in one call: what every
// packet would repeat (the count of connections, the clock, the age bound,
// the totals) is read once, each room's hash once, the ledger's head in
// runs; a dropped packet only moves its room's floor; what changed is
// written once at the end, and each node gets one message holding all of
// its packets. No number is formatted per packet: the node sends the
// payload's size as text.
// ARGV: node, retention_ms, room_packets, room_bytes, total_packets,
//       total_bytes, then six per packet: member, room, seq, payload empty
//       (0/1), payload size, payload
// -> online
inline constexpr const char* kPackets = R"lua(
local from_node = ARGV[1]
local room_packets, room_bytes = tonumber(ARGV[3]), tonumber(ARGV[4])
local total_packets, total_bytes = tonumber(ARGV[5]), tonumber(ARGV[6])
local online_now = online()
local on = field(online_now)
local cutoff = now_ms() - tonumber(ARGV[2])
local held_n = redis.call('XLEN', P .. 'ledger')
local held_b = tonumber(redis.call('GET', P .. 'bytes') or '0')
local messages = 0

-- "<length>:" of a text, formatted once per length.
local lengths = {}
local function len(s)
  local n = #s
  local t = lengths[n]
  if not t then
    t = n .. ':'
    lengths[n] = t
  end
  return t
end

local rooms = {}
local function room(r)
  local t = rooms[r]
  if t then return t end
  local h = redis.call('HGETALL', room_key(r))
  t = {b = 0, c = 0, f = false, nodes = room_nodes(h)}
  for i = 1, #h, 2 do
    if h[i] == 'b' then t.b = tonumber(h[i + 1]) elseif h[i] == 'c' then t.c = tonumber(h[i + 1])
    elseif h[i] == 'f' then t.f = h[i + 1] end
  end
  rooms[r] = t
  return t
end
local function dropped(t, id, bytes)
  t.f, t.c, t.b, t.changed = id, t.c - 1, t.b - bytes, true
  held_n, held_b = held_n - 1, held_b - bytes
end

-- The ledger's oldest entries, read in runs; what this call dropped from
-- its head is trimmed off at the end, what it dropped elsewhere at once.
local head, next_head, head_done, gone = {}, 1, nil, {}
local function oldest()
  while true do
    if next_head > #head then
      head = redis.call('XRANGE', P .. 'ledger', head_done and ('(' .. head_done) or '-', '+', 'COUNT', 64)
      next_head = 1
      if #head == 0 then return nil end
    end
    local e = head[next_head]
    if not gone[e[1]] then return e end
    next_head = next_head + 1
  end
end
local function drop_head()
  local e = oldest()
  if not e then return false end
  next_head = next_head + 1
  head_done = e[1]
  dropped(room(entry_field(e[2], 'r')), e[1], tonumber(entry_field(e[2], 'b')))
  return true
end
while true do
  local e = oldest()
  if not e or tonumber(string.match(e[1], '^(%d+)')) > cutoff then break end
  drop_head()
end

-- Each node's records, in the order of the packets.
local out = {}
for i = 7, #ARGV, 6 do
  local member, r, seq, empty, size, payload = ARGV[i], ARGV[i + 1], ARGV[i + 2], ARGV[i + 3], ARGV[i + 4], ARGV[i + 5]
  local t = room(r)
  local id = ''
  if r ~= LOBBY then
    messages = messages + 1
    local bytes = #payload
    if bytes <= room_bytes and bytes <= total_bytes and room_packets > 0 and total_packets > 0 then
      local s = P .. 's:' .. r
      while t.c > 0 and (t.c + 1 > room_packets or t.b + bytes > room_bytes) do
        local e = redis.call('XRANGE', s, t.f and ('(' .. t.f) or '-', '+', 'COUNT', 1)[1]
        if not e then break end
        redis.call('XDEL', P .. 'ledger', e[1])
        gone[e[1]] = true
        dropped(t, e[1], #entry_field(e[2], 'p'))
      end
      while held_n > 0 and (held_n + 1 > total_packets or held_b + bytes > total_bytes) do
        if not drop_head() then break end
      end
      id = redis.call('XADD', P .. 'ledger', '*', 'r', r, 'q', seq, 'b', size)
      if t.f then
        redis.call('XADD', s, 'MINID', '~', after(t.f), id, 'p', payload, 'q', seq, 'f', member, 'e', empty)
        t.trimmed = true
      else
        redis.call('XADD', s, id, 'p', payload, 'q', seq, 'f', member, 'e', empty)
      end
      if t.c == 0 then redis.call('SADD', P .. 'rooms', r) end
      t.c, t.b, t.changed = t.c + 1, t.b + bytes, true
      held_n, held_b = held_n + 1, held_b + bytes
    end
  end
  local text = '1:P' .. len(r) .. r .. len(id) .. id .. len(member) .. member .. len(seq) .. seq .. '1:0' .. on ..
      size .. ':' .. payload
  for _, n in ipairs(t.nodes) do
    if n[1] ~= from_node or n[2] > 1 then
      local o = out[n[1]]
      if not o then
        o = {}
        out[n[1]] = o
      end
      o[#o + 1] = text
    end
  end
end

if head_done then redis.call('XTRIM', P .. 'ledger', 'MINID', after(head_done)) end
for r, t in pairs(rooms) do
  if t.changed then
    local k = room_key(r)
    if t.f then
      redis.call('HSET', k, 'b', t.b, 'c', t.c, 'f', t.f)
      if not t.trimmed then redis.call('XTRIM', P .. 's:' .. r, 'MINID', '~', after(t.f)) end
    else
      redis.call('HSET', k, 'b', t.b, 'c', t.c)
    end
    if t.c <= 0 then forget_if_empty(r) end
  end
end
redis.call('SET', P .. 'bytes', held_b)
if messages > 0 then redis.call('INCRBY', P .. 'messages', messages) end
for node, texts in pairs(out) do redis.call('PUBLISH', P .. 'ch:' .. node, table.concat(texts)) end
return online_now
)lua";

// ARGV: node, member, room... ; the connection closes (counted first).
inline constexpr const char* kLeave = R"lua(#!lua flags=allow-oom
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
// Keeps this node alive, adds its counters, and removes nodes whose
// heartbeat has run out. The node's signs of life on its own channel are a
// PUBLISH of its own, so that nothing a script may be refused keeps them.
inline constexpr const char* kBeat = R"lua(#!lua flags=allow-oom
local node = ARGV[1]
redis.call('INCRBY', P .. 'dropped', ARGV[3])
redis.call('INCRBY', P .. 'limited', ARGV[4])
redis.call('SET', P .. 'hb:' .. node, '1', 'PX', ARGV[2])
if not redis.call('HGET', P .. 'nodes', node) then redis.call('HSET', P .. 'nodes', node, 0) end
for _, n in ipairs(redis.call('HKEYS', P .. 'nodes')) do
  if n ~= node and redis.call('EXISTS', P .. 'hb:' .. n) == 0 then remove_node(n) end
end
return online()
)lua";

// ARGV: node, heartbeat ttl ms, connections open now. A node that (re)starts
// or finds Redis again first clears what an earlier life of it left.
inline constexpr const char* kStart = R"lua(#!lua flags=allow-oom
local node = ARGV[1]
remove_node(node)
redis.call('HSET', P .. 'nodes', node, ARGV[3])
redis.call('SET', P .. 'hb:' .. node, '1', 'PX', ARGV[2])
return online()
)lua";

// ARGV: node, change. A connection opened or was refused after all.
inline constexpr const char* kCount = R"lua(#!lua flags=allow-oom
redis.call('HINCRBY', P .. 'nodes', ARGV[1], tonumber(ARGV[2]))
return online()
)lua";

// ARGV: retention_ms, dropped, limited (this node's since the last beat)
// -> {online, messages, chats, stored, stored_bytes, dropped, limited}
inline constexpr const char* kStats = R"lua(#!lua flags=allow-oom
expire(tonumber(ARGV[1]))
local dropped = redis.call('INCRBY', P .. 'dropped', ARGV[2])
local limited = redis.call('INCRBY', P .. 'limited', ARGV[3])
return {online(), tonumber(redis.call('GET', P .. 'messages') or '0'), redis.call('SCARD', P .. 'rooms'),
        redis.call('XLEN', P .. 'ledger'), tonumber(redis.call('GET', P .. 'bytes') or '0'), dropped, limited}
)lua";

// ARGV: retention_ms -> the ledger's version
inline constexpr const char* kLedgerChanged = R"lua(
expire(tonumber(ARGV[1]))
return ledger_version()
)lua";

// ARGV: retention_ms -> {version, held packets newest first: {id, {r, room, q, seq, b, bytes}}...}
inline constexpr const char* kLedger = R"lua(
expire(tonumber(ARGV[1]))
return {ledger_version(), redis.call('XREVRANGE', P .. 'ledger', '+', '-')}
)lua";

}  // namespace velocrin::relay::cluster_scripts

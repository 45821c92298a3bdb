// The Redis side of the cluster: every change to shared state is one Lua
// script, so Redis runs it whole and in one order for all nodes. That order
// is the room's order: a script that stores a packet also publishes it, and
// a join reads what the room holds in the same step that makes the joiner a
// member, so no packet falls between the replay and the live stream.
//
// The state is split in shards: one Redis server is one shard, a sharded
// Redis has one per master. Every script's first argument is its shard's key
// prefix S ("vr:{s}:", or per master "vr:{<tag>}:" with a tag whose slot that
// master serves), and it touches only the keys of its shard and of the rooms
// that shard serves. A room's keys share the hash tag {r<room>}, so a room
// lives in one slot, on one master.
//
// Per shard:
//   S nodes          hash node -> its open WebSocket connections
//   S hb:<node>      heartbeat with a time to live; gone = node dead
//   S nm:<node>      set of this shard's rooms the node has members in
//   S shard          hash: last the newest packet id given, g the floor (every
//                    packet at or below it is dropped: by age or the bounds
//                    in all, oldest first), n and b the packets and bytes
//                    held, m d l the messages, dropped and limited counters
//   S order          list of the held packets oldest first, one entry
//                    "<id> <bytes> <seq> <room>" each, pushed once a call;
//                    the ledger, and the order the bounds in all drop in
//   S gone           set of ids in the order that a room's bound dropped
//   S rooms          sorted set of conversation rooms: +inf with members,
//                    else the score of the newest packet it holds
// Per room (R = "vr:{r<room>}:"):
//   R m              hash member -> nick (member = "<node>/<boot tag>.<connection>")
//   R r              hash: @<node> -> members of the room on that node,
//                    c and b the packets and bytes above f, f the room's own
//                    floor (the newest packet its bounds dropped), n its
//                    newest packet's id
//   R s              stream of packets: p payload, m "<empty 0/1><seq> <sender>";
//                    those at or below the room's floor or the shard's are
//                    dropped, and trimmed away with the stream's next write
//                    (whole nodes at once)
// Channels (not keys): everything a node must deliver, vr:ch:<node> on a
// single Redis, S ch:<node> on each shard of a sharded one.
//
// Packet ids are the shard's own ("<ms>-<n>", n below 2048), rising in the
// order the shard stored them, so one floor per shard drops all that the
// age and the bounds in all drop, without touching the rooms; a room's
// counts then include what that floor dropped until its own bound is next
// reached, when they are brought down to it.
//
// The scripts that only renew, count or remove (the heartbeat, a leave, the
// counts, the stats) run even when Redis is at its maxmemory: what they add
// is a few bytes in keys that are there already. Those that store (a join,
// packets) are refused then, and the node counts that as dropped.
//
// A channel message is one or more records, each fields as
// "<length>:<bytes>": kind (P packet, J peer_joined, L peer_left), stream
// id, online, room, sender, seq, peers, payload or nick; or H, a heartbeat
// (one field). A packet's record after its online is the node's own text.
#pragma once

namespace velocrin::relay::cluster_scripts {

// Shebang of every script: it touches keys of many slots of its master.
inline constexpr const char* kFlags = "#!lua flags=allow-cross-slot-keys";
// Added for the scripts that must run when Redis is full.
inline constexpr const char* kOomFlag = ",allow-oom";

// How a script publishes to a node's channel: PUBLISH on a single Redis; on
// a sharded one SPUBLISH to the node's channel of this shard, whose slot is
// this master's (the shard's tag).
inline constexpr const char* kPlainPublish = "local PUB, CH = 'PUBLISH', 'vr:ch:'\n";
inline constexpr const char* kShardedPublish = "local PUB, CH = 'SPUBLISH', ARGV[1] .. 'ch:'\n";

inline constexpr const char* kCommon = R"lua(
local S = ARGV[1]
local LOBBY = '__presence__'
local SEQ = 2048
local function field(s) s = tostring(s) return #s .. ':' .. s end
local function msg(...)
  local out = {}
  for i, v in ipairs({...}) do out[i] = field(v) end
  return table.concat(out)
end
local function online()
  local t = 0
  for _, v in ipairs(redis.call('HVALS', S .. 'nodes')) do t = t + tonumber(v) end
  return t
end
local function room_prefix(room) return 'vr:{r' .. room .. '}:' end
-- "<ms>-<n>" -> one number that orders ids
local function score(id)
  local ms, n = string.match(id, '^(%d+)-(%d+)')
  return tonumber(ms) * SEQ + tonumber(n)
end
-- The id of a score; each part's text is formatted once a call.
local ms_texts, n_texts = {}, {}
local function id_of(s)
  local ms = math.floor(s / SEQ)
  local n = s - ms * SEQ
  local a, b = ms_texts[ms], n_texts[n]
  if not a then
    a = string.format('%.0f', ms) .. '-'
    ms_texts[ms] = a
  end
  if not b then
    b = string.format('%d', n)
    n_texts[n] = b
  end
  return a .. b
end
-- The nodes with members in the room: node, members there, node, ...
local function room_nodes(h)
  local out = {}
  for i = 1, #h, 2 do
    if string.byte(h[i], 1) == 64 then
      out[#out + 1] = string.sub(h[i], 2)
      out[#out + 1] = tonumber(h[i + 1])
    end
  end
  return out
end
local function publish(room, text)
  local nodes = room_nodes(redis.call('HGETALL', room_prefix(room) .. 'r'))
  for i = 1, #nodes, 2 do redis.call(PUB, CH .. nodes[i], text) end
end
local function now_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end

-- The shard's counts and floors, read once a call and written back by
-- shard_done(); oldest()/drop_oldest() walk the order from its head, on
-- into what this call stored.
local sh = {}
local function load_shard()
  local h = redis.call('HMGET', S .. 'shard', 'last', 'g', 'n', 'b', 'm')
  sh.last = h[1] and score(h[1]) or 0
  sh.g = h[2] and score(h[2]) or 0
  sh.g0 = sh.g
  sh.n, sh.b, sh.m = tonumber(h[3] or '0'), tonumber(h[4] or '0'), tonumber(h[5] or '0')
  sh.run, sh.at, sh.used, sh.listed = {}, 1, 0, false
  sh.new, sh.new_score, sh.new_size, sh.new_at = {}, {}, {}, 1
  sh.gone_any = redis.call('SCARD', S .. 'gone') > 0
  sh.gone, sh.ungone = {}, {}
end
-- The next id, above every one given and not below the clock.
local function next_score(now)
  local s = math.max(now * SEQ, sh.last + 1)
  sh.last = s
  return s
end
-- The oldest packet the order still holds: score, bytes, whether a room's
-- bound dropped it already; nil when none.
local function oldest()
  while sh.at > #sh.run and not sh.listed do
    sh.run = redis.call('LRANGE', S .. 'order', sh.used, sh.used + 63)
    sh.at = 1
    sh.listed = #sh.run < 64
    sh.flags = nil
    if sh.gone_any and #sh.run > 0 then
      local ids = {}
      for i, e in ipairs(sh.run) do ids[i] = string.match(e, '^(%S+)') end
      sh.flags = redis.call('SMISMEMBER', S .. 'gone', unpack(ids))
      sh.ids = ids
    end
  end
  if sh.at <= #sh.run then
    local ms, n, size = string.match(sh.run[sh.at], '^(%d+)-(%d+) (%d+)')
    local s = tonumber(ms) * SEQ + tonumber(n)
    return s, tonumber(size), sh.gone[s] or (sh.flags and sh.flags[sh.at] == 1)
  end
  local i = sh.new_at
  if i <= #sh.new then return sh.new_score[i], sh.new_size[i], sh.gone[sh.new_score[i]] end
end
local function drop_oldest()
  local s, size, gone = oldest()
  if not s then return false end
  if sh.at <= #sh.run then
    if sh.flags and sh.flags[sh.at] == 1 then sh.ungone[#sh.ungone + 1] = sh.ids[sh.at] end
    sh.at, sh.used = sh.at + 1, sh.used + 1
  else
    sh.new_at = sh.new_at + 1
  end
  sh.g = s
  if gone then
    sh.gone[s] = nil
  else
    sh.n, sh.b = sh.n - 1, sh.b - size
  end
  return true
end
-- Drops what is older than the retention.
local function expire(now, retention_ms)
  local cutoff = (now - retention_ms + 1) * SEQ
  while true do
    local s = oldest()
    if not s or s >= cutoff then return end
    drop_oldest()
  end
end
-- A room's own bound dropped the packet of score s (above the shard's floor).
local function gone_by_room(s, size)
  sh.gone[s] = true
  sh.n, sh.b = sh.n - 1, sh.b - size
end

-- A command with the items as its last arguments, a few thousand at a time
-- (Lua unpacks only so many).
local function in_runs(command, key, items)
  for i = 1, #items, 4000 do redis.call(command, key, unpack(items, i, math.min(i + 3999, #items))) end
end

local function forget(room)
  local R = room_prefix(room)
  redis.call('DEL', R .. 's', R .. 'r', R .. 'm')
  redis.call('ZREM', S .. 'rooms', room)
end
-- A room without members is kept while it holds a packet, scored by its
-- newest, and forgotten once the shard's floor passes that.
local function forget_if_empty(room)
  local R = room_prefix(room)
  if room == LOBBY or redis.call('HLEN', R .. 'm') > 0 then return end
  local h = redis.call('HMGET', R .. 'r', 'n', 'f')
  local newest = h[1] and score(h[1]) or 0
  if newest <= math.max(sh.g, h[2] and score(h[2]) or 0) then
    forget(room)
  else
    redis.call('ZADD', S .. 'rooms', string.format('%.0f', newest), room)
  end
end
-- What the shard keeps back: its order, the ids a room dropped, its counts;
-- rooms without members the floor has emptied are forgotten.
local function shard_done()
  if sh.used > 0 then redis.call('LTRIM', S .. 'order', sh.used, -1) end
  if sh.new_at <= #sh.new then redis.call('RPUSH', S .. 'order', unpack(sh.new, sh.new_at)) end
  local gone = {}
  for s in pairs(sh.gone) do gone[#gone + 1] = id_of(s) end
  in_runs('SADD', S .. 'gone', gone)
  in_runs('SREM', S .. 'gone', sh.ungone)
  redis.call('HSET', S .. 'shard', 'last', id_of(sh.last), 'g', id_of(sh.g), 'n', sh.n, 'b', sh.b, 'm', sh.m)
  if sh.g > sh.g0 then
    for _, room in ipairs(redis.call('ZRANGEBYSCORE', S .. 'rooms', '-inf', string.format('%.0f', sh.g), 'LIMIT', 0, 64)) do
      forget(room)
    end
  end
end

local function remove_member(node, member, room)
  local R = room_prefix(room)
  local nick = redis.call('HGET', R .. 'm', member)
  if not nick then return end
  redis.call('HDEL', R .. 'm', member)
  if redis.call('HINCRBY', R .. 'r', '@' .. node, -1) <= 0 then
    redis.call('HDEL', R .. 'r', '@' .. node)
    redis.call('SREM', S .. 'nm:' .. node, room)
  end
  return nick
end
local function tell_left(room, member, nick, on)
  if room ~= LOBBY then
    publish(room, msg('L', '', on, room, member, '', redis.call('HLEN', room_prefix(room) .. 'm'), nick))
  end
  forget_if_empty(room)
end
local function remove_node(node)
  local prefix = node .. '/'
  local rooms = redis.call('SMEMBERS', S .. 'nm:' .. node)
  redis.call('HDEL', S .. 'nodes', node)
  local on = online()
  for _, room in ipairs(rooms) do
    for _, member in ipairs(redis.call('HKEYS', room_prefix(room) .. 'm')) do
      if string.sub(member, 1, #prefix) == prefix then
        local nick = remove_member(node, member, room)
        tell_left(room, member, nick, on)
      end
    end
    redis.call('HDEL', room_prefix(room) .. 'r', '@' .. node)
  end
  redis.call('DEL', S .. 'nm:' .. node)
end
-- The ledger's version: the newest id given, the floor and the count held.
-- A packet stored moves the first, one dropped by age or in all the second,
-- one dropped by its room's bound comes with one stored; so equal versions
-- mean equal ledgers and a node may answer from its copy.
local function ledger_version()
  return id_of(sh.last) .. '/' .. id_of(sh.g) .. '/' .. sh.n
end
)lua";

// ARGV: shard, node, member, room, nick, retention_ms, the most packets to replay
// -> {first join (0/1), peers, online, held entries: the newest up to the most},
//    or the error VRMOVED when the room is not on this master
inline constexpr const char* kJoin = R"lua(
local node, member, room, nick = ARGV[2], ARGV[3], ARGV[4], ARGV[5]
local R = room_prefix(room)
load_shard()
expire(now_ms(), tonumber(ARGV[6]))
local first = redis.pcall('HSET', R .. 'm', member, nick)
-- The room's slot is on another master now: nothing was written yet.
if type(first) == 'table' then return redis.error_reply('VRMOVED ' .. tostring(first.err)) end
if first == 1 then
  redis.call('HINCRBY', R .. 'r', '@' .. node, 1)
  redis.call('SADD', S .. 'nm:' .. node, room)
  if room ~= LOBBY then redis.call('ZADD', S .. 'rooms', '+inf', room) end
end
local peers = redis.call('HLEN', R .. 'm')
local on = online()
if first == 1 and room ~= LOBBY then
  publish(room, msg('J', '', on, room, member, '', peers, ''))
end
local held = {}
if room ~= LOBBY then
  local f = redis.call('HGET', R .. 'r', 'f')
  local floor = math.max(sh.g, f and score(f) or 0)
  local newest = redis.call('XREVRANGE', R .. 's', '+', floor > 0 and ('(' .. id_of(floor)) or '-', 'COUNT', tonumber(ARGV[7]))
  for i = #newest, 1, -1 do held[#held + 1] = newest[i] end
end
shard_done()
return {first, peers, on, held}
)lua";

// A node's packets of one turn, in their order, in one call: what every
// packet would repeat (the count of connections, the clock, the shard's
// counts) is read once, each room's hash once; the age and the bounds in
// all only move the shard's floor; the order gets one push, each room one
// write, each node one message holding all of its packets. What a packet's
// entry and record hold besides its id and the count online comes as the
// node's text, so nothing is formatted or taken apart per packet.
// ARGV: shard, node, retention_ms, room_packets, room_bytes, total_packets,
//       total_bytes, then five per packet: room, its order entry after the
//       id (" <payload size> <seq> <room>"), the stream entry's m field, the
//       channel record's fields from the room on up to the payload's
//       "<length>:", the payload
// -> online, or {online, the numbers (from 1) of the packets whose rooms are not here}
inline constexpr const char* kPackets = R"lua(
local from_node = ARGV[2]
local room_packets, room_bytes = tonumber(ARGV[4]), tonumber(ARGV[5])
local total_packets, total_bytes = tonumber(ARGV[6]), tonumber(ARGV[7])
local online_now = online()
local on = field(online_now)
local now = now_ms()
load_shard()
expire(now, tonumber(ARGV[3]))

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

-- A room whose slot is on another master now is left alone: its packets
-- go back to the node, which sends them there.
local rooms, away = {}, {}
local function room(r)
  local t = rooms[r]
  if t then return t end
  local R = room_prefix(r)
  local h = redis.pcall('HGETALL', R .. 'r')
  if h.err then
    t = {away = true}
    rooms[r] = t
    return t
  end
  t = {b = 0, c = 0, f = 0, s = R .. 's', k = R .. 'r', nodes = room_nodes(h)}
  for i = 1, #h, 2 do
    if h[i] == 'b' then t.b = tonumber(h[i + 1]) elseif h[i] == 'c' then t.c = tonumber(h[i + 1])
    elseif h[i] == 'f' then t.f = score(h[i + 1]) end
  end
  rooms[r] = t
  return t
end
-- The room's counts lose what the shard's floor dropped of it.
local function catch_up(t)
  if t.f >= sh.g then return end
  for _, e in ipairs(redis.call('XRANGE', t.s, t.f > 0 and ('(' .. id_of(t.f)) or '-', id_of(sh.g))) do
    t.c, t.b = t.c - 1, t.b - #e[2][2]
  end
  t.f, t.f_changed = sh.g, true
end

-- Each node's records, in the order of the packets.
local out = {}
for i = 8, #ARGV, 5 do
  local r, entry, meta, head, payload = ARGV[i], ARGV[i + 1], ARGV[i + 2], ARGV[i + 3], ARGV[i + 4]
  local t = room(r)
  local id = ''
  if t.away then
    away[#away + 1] = (i - 3) / 5
  elseif r ~= LOBBY then
    sh.m = sh.m + 1
    local bytes = #payload
    if bytes <= room_bytes and bytes <= total_bytes and room_packets > 0 and total_packets > 0 then
      if t.c + 1 > room_packets or t.b + bytes > room_bytes then catch_up(t) end
      while t.c > 0 and (t.c + 1 > room_packets or t.b + bytes > room_bytes) do
        local e = redis.call('XRANGE', t.s, t.f > 0 and ('(' .. id_of(t.f)) or '-', '+', 'COUNT', 1)[1]
        if not e then break end
        local s, dropped = score(e[1]), #e[2][2]
        gone_by_room(s, dropped)
        t.f, t.f_changed, t.c, t.b = s, true, t.c - 1, t.b - dropped
      end
      while sh.n > 0 and (sh.n + 1 > total_packets or sh.b + bytes > total_bytes) do
        if not drop_oldest() then break end
      end
      local s = next_score(now)
      id = id_of(s)
      local floor = math.max(t.f, sh.g)
      if floor > 0 then
        redis.call('XADD', t.s, 'MINID', '~', id_of(floor + 1), id, 'p', payload, 'm', meta)
      else
        redis.call('XADD', t.s, id, 'p', payload, 'm', meta)
      end
      local k = #sh.new + 1
      sh.new[k], sh.new_score[k], sh.new_size[k] = id .. entry, s, bytes
      t.c, t.b, t.n = t.c + 1, t.b + bytes, id
      sh.n, sh.b = sh.n + 1, sh.b + bytes
    end
  end
  local text = '1:P' .. len(id) .. id .. on .. head .. payload
  local nodes = t.nodes
  for j = 1, nodes and #nodes or 0, 2 do
    local n = nodes[j]
    if n ~= from_node or nodes[j + 1] > 1 then
      local o = out[n]
      if not o then
        o = {}
        out[n] = o
      end
      o[#o + 1] = text
    end
  end
end

for r, t in pairs(rooms) do
  if t.n then
    if t.f_changed then
      redis.call('HSET', t.k, 'b', t.b, 'c', t.c, 'n', t.n, 'f', id_of(t.f))
    else
      redis.call('HSET', t.k, 'b', t.b, 'c', t.c, 'n', t.n)
    end
    -- stored after its last member left: held, and forgotten with its packets
    if #t.nodes == 0 then forget_if_empty(r) end
  elseif t.f_changed then
    redis.call('HSET', t.k, 'b', t.b, 'c', t.c, 'f', id_of(t.f))
  end
end
shard_done()
for node, texts in pairs(out) do redis.call(PUB, CH .. node, table.concat(texts)) end
if #away > 0 then return {online_now, away} end
return online_now
)lua";

// ARGV: shard, node, change, member, room... ; the node's count of
// connections changes (a connection opened, or closed: then first), and a
// closing one leaves the rooms of this shard it was in.
inline constexpr const char* kCount = R"lua(
local node, member = ARGV[2], ARGV[4]
redis.call('HINCRBY', S .. 'nodes', node, tonumber(ARGV[3]))
local on = online()
local rooms = {}
for i = 5, #ARGV do rooms[#rooms + 1] = ARGV[i] end
if #rooms > 0 then
  load_shard()
  for _, room in ipairs(rooms) do
    local nick = remove_member(node, member, room)
    if nick then tell_left(room, member, nick, on) end
  end
end
return on
)lua";

// ARGV: shard, node, heartbeat ttl ms, dropped, limited (since the last beat).
// Keeps this node alive, adds its counters, and removes nodes whose
// heartbeat has run out. The node's signs of life on its own channel are a
// PUBLISH of its own, so that nothing a script may be refused keeps them.
inline constexpr const char* kBeat = R"lua(
local node = ARGV[2]
if ARGV[4] ~= '0' then redis.call('HINCRBY', S .. 'shard', 'd', ARGV[4]) end
if ARGV[5] ~= '0' then redis.call('HINCRBY', S .. 'shard', 'l', ARGV[5]) end
redis.call('SET', S .. 'hb:' .. node, '1', 'PX', ARGV[3])
if not redis.call('HGET', S .. 'nodes', node) then redis.call('HSET', S .. 'nodes', node, 0) end
local dead = {}
for _, n in ipairs(redis.call('HKEYS', S .. 'nodes')) do
  if n ~= node and redis.call('EXISTS', S .. 'hb:' .. n) == 0 then dead[#dead + 1] = n end
end
if #dead > 0 then
  load_shard()
  for _, n in ipairs(dead) do remove_node(n) end
end
return online()
)lua";

// ARGV: shard, node, heartbeat ttl ms, connections open now. A node that
// (re)starts or finds Redis again first clears what an earlier life of it left.
inline constexpr const char* kStart = R"lua(
local node = ARGV[2]
load_shard()
remove_node(node)
redis.call('HSET', S .. 'nodes', node, ARGV[4])
redis.call('SET', S .. 'hb:' .. node, '1', 'PX', ARGV[3])
return online()
)lua";

// ARGV: shard, retention_ms, dropped, limited (this node's since the last beat)
// -> {online, messages, chats, stored, stored_bytes, dropped, limited}
inline constexpr const char* kStats = R"lua(
load_shard()
expire(now_ms(), tonumber(ARGV[2]))
shard_done()
local dropped = redis.call('HINCRBY', S .. 'shard', 'd', ARGV[3])
local limited = redis.call('HINCRBY', S .. 'shard', 'l', ARGV[4])
return {online(), sh.m, redis.call('ZCARD', S .. 'rooms'), sh.n, sh.b, dropped, limited}
)lua";

// ARGV: shard, retention_ms -> the ledger's version
inline constexpr const char* kLedgerChanged = R"lua(
load_shard()
expire(now_ms(), tonumber(ARGV[2]))
shard_done()
return ledger_version()
)lua";

// ARGV: shard, retention_ms -> {version, the order oldest first, the ids in it a room dropped}
inline constexpr const char* kLedger = R"lua(
load_shard()
expire(now_ms(), tonumber(ARGV[2]))
shard_done()
return {ledger_version(), redis.call('LRANGE', S .. 'order', 0, -1), redis.call('SMEMBERS', S .. 'gone')}
)lua";

}  // namespace velocrin::relay::cluster_scripts

#include "registry.h"

#include "address.h"

namespace velocrin::relay {

Admission admit(const std::shared_ptr<Registry>& reg, std::string addr, const Limits& l) {
  std::string key = address_key(addr);
  Admission out;
  {
    std::lock_guard<std::mutex> lock(reg->mutex);
    auto it = reg->per_address.find(key);
    const Registry::Count from = it == reg->per_address.end() ? Registry::Count{} : it->second;
    if (reg->connections >= l.max_connections) {
      out.refusal = "connection limit";
    } else if (from.open >= l.max_per_address) {
      out.refusal = "per-address limit";
    } else if (from.pending >= l.max_pending_per_address) {
      out.refusal = "per-address pending limit";
    } else {
      if (reg->pending >= l.max_pending) {
        // The oldest pending connection goes; its slot is given back when
        // its own loop has closed it. Ones too new to have a session yet
        // cannot, and without any to go the newcomer is refused.
        for (auto& w : reg->pending_order)
          if ((out.gives_way = w.lock())) {
            w.reset();
            break;
          }
        if (!out.gives_way) {
          out.refusal = "pending limit";
          return out;
        }
      }
      ++reg->connections;
      ++reg->pending;
      Registry::Count& c = reg->per_address[key];
      ++c.open;
      ++c.pending;
      out.slot = std::make_unique<Slot>(reg, std::move(addr), std::move(key));
    }
  }
  return out;
}

}  // namespace velocrin::relay

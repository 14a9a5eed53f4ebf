/*
 * Plays port messaging in memory: one table maps port names to message queues, another holds the
 * handler entry for each exception type, and a single mutex guards both. raiseException() ties
 * them together by looking up the handler, queueing a request on its port and waiting on a fresh
 * reply port. The handler's port must therefore be allocated and registered before a raise, and
 * another thread has to receive the request and answer it while the raiser is blocked.
 */
#include "os/mach/Mach.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace os::mach {
namespace {

// The one task name the calls accept; kOtherTask exists to be refused by validTask().
constexpr mach_port_t kTaskSelf = 0x103;
constexpr mach_port_t kOtherTask = 0x203;

// A queued message is a full byte copy without a trailer, which is added on receipt. Messages
// leave in the order they were sent.
struct Port {
  bool receive = false;
  uint32_t sendRights = 0;
  std::deque<std::vector<uint8_t>> queue;
};

// A null port means no handler for the type. Behavior and flavor are stored, compared when a swap
// merges entries, and handed back.
struct ExceptionEntry {
  mach_port_t port = MACH_PORT_NULL;
  exception_behavior_t behavior = 0;
  thread_state_flavor_t flavor = 0;
};

// The mutex guards every other field. One condition variable serves all ports, so a woken receiver
// must check its own queue again.
struct Kernel {
  std::mutex mu;
  std::condition_variable cv;
  std::map<mach_port_t, Port> ports;
  mach_port_t next = 0x1003;
  ExceptionEntry exceptions[kExceptionTypesMax];
};

Kernel& kernel() {
  static auto* k = new Kernel();
  return *k;
}

bool validTask(mach_port_t task) {
  return task == kTaskSelf;
}

}  // namespace

mach_port_t mach_task_self() {
  return kTaskSelf;
}
mach_port_t otherTaskForTesting() {
  return kOtherTask;
}

void resetForTesting() {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> hold(k.mu);
  // The name counter is left alone, so a name kept from before the reset does not match a port
  // allocated soon after it.
  k.ports.clear();
  for (auto& e : k.exceptions) e = {};
}

kern_return_t mach_port_allocate(mach_port_t task, uint32_t right, mach_port_t* name) {
  if (!validTask(task) || right != MACH_PORT_RIGHT_RECEIVE || !name) return KERN_INVALID_ARGUMENT;
  Kernel& k = kernel();
  std::lock_guard<std::mutex> hold(k.mu);
  *name = k.next;
  // Names run 0x1003, 0x1103, 0x1203 and so on. A freed name is not handed out again until the
  // counter wraps, so a late reply to a finished raise fails instead of reaching a newer port.
  k.next += 0x100;
  k.ports[*name].receive = true;
  return KERN_SUCCESS;
}

kern_return_t mach_port_insert_right(mach_port_t task, mach_port_t name, mach_port_t poly,
                                     uint32_t type) {
  // A send right can only be made from the receive right of the same name, hence name and poly
  // must match.
  if (!validTask(task) || name != poly || type != MACH_MSG_TYPE_MAKE_SEND) {
    return KERN_INVALID_ARGUMENT;
  }
  Kernel& k = kernel();
  std::lock_guard<std::mutex> hold(k.mu);
  auto it = k.ports.find(name);
  if (it == k.ports.end() || !it->second.receive) return KERN_INVALID_NAME;
  it->second.sendRights += 1;
  return KERN_SUCCESS;
}

kern_return_t mach_port_deallocate(mach_port_t task, mach_port_t name) {
  if (!validTask(task)) return KERN_INVALID_ARGUMENT;
  Kernel& k = kernel();
  std::lock_guard<std::mutex> hold(k.mu);
  // The whole entry goes, queued messages and send-right count included; later sends to the name
  // get MACH_SEND_INVALID_DEST.
  return k.ports.erase(name) ? KERN_SUCCESS : KERN_INVALID_NAME;
}

kern_return_t task_swap_exception_ports(mach_port_t task, exception_mask_t mask, mach_port_t port,
                                        exception_behavior_t behavior, thread_state_flavor_t flavor,
                                        exception_mask_t* masks, uint32_t* count,
                                        mach_port_t* ports, exception_behavior_t* behaviors,
                                        thread_state_flavor_t* flavors) {
  if (!validTask(task) || !masks || !count || !ports || !behaviors || !flavors) {
    return KERN_INVALID_ARGUMENT;
  }
  Kernel& k = kernel();
  std::lock_guard<std::mutex> hold(k.mu);
  // A null port is accepted and clears the masked types. The check precedes all writes, so a
  // refused call leaves the table and the caller's arrays as they were.
  if (port != MACH_PORT_NULL) {
    auto it = k.ports.find(port);
    if (it == k.ports.end() || it->second.sendRights == 0) return KERN_INVALID_ARGUMENT;
  }
  // Previous entries, one per distinct (port, behavior, flavor), with the
  // mask of the types they held.
  const uint32_t capacity = *count;
  uint32_t n = 0;
  // If types 1 and 2 share one entry and type 3 has another, a mask of 0xE yields count 2 with
  // masks 0x6 and 0x8.
  for (uint32_t type = 0; type < kExceptionTypesMax; ++type) {
    if (!(mask & (1u << type))) continue;
    const ExceptionEntry& e = k.exceptions[type];
    if (e.port == MACH_PORT_NULL) continue;
    uint32_t j = 0;
    while (j < n && !(ports[j] == e.port && behaviors[j] == e.behavior && flavors[j] == e.flavor)) {
      ++j;
    }
    if (j == n) {
      // With the arrays full, a further distinct entry is not reported, but the scan goes on
      // because later types may still merge into a filled slot. kExceptionTypesMax slots suffice
      // for any mask.
      if (n == capacity) continue;
      ports[n] = e.port;
      behaviors[n] = e.behavior;
      flavors[n] = e.flavor;
      masks[n] = 0;
      ++n;
    }
    masks[j] |= 1u << type;
  }
  *count = n;
  // Done after the old entries are copied out and under the same lock, so a concurrent lookup sees
  // the table before or after the swap, not between.
  for (uint32_t type = 0; type < kExceptionTypesMax; ++type) {
    if (mask & (1u << type)) k.exceptions[type] = {port, behavior, flavor};
  }
  return KERN_SUCCESS;
}

kern_return_t task_set_exception_ports(mach_port_t task, exception_mask_t mask, mach_port_t port,
                                       exception_behavior_t behavior,
                                       thread_state_flavor_t flavor) {
  if (!validTask(task)) return KERN_INVALID_ARGUMENT;
  Kernel& k = kernel();
  std::lock_guard<std::mutex> hold(k.mu);
  // MACH_PORT_NULL passes and clears the masked types; any other port must be in the table.
  if (port != MACH_PORT_NULL && !k.ports.count(port)) return KERN_INVALID_ARGUMENT;
  for (uint32_t type = 0; type < kExceptionTypesMax; ++type) {
    if (mask & (1u << type)) k.exceptions[type] = {port, behavior, flavor};
  }
  return KERN_SUCCESS;
}

mach_port_t task_exception_port_for(mach_port_t task, int32_t exception) {
  // The range check guards the array index; raiseException() turns the null port into
  // KERN_FAILURE.
  if (!validTask(task) || exception < 0 || exception >= static_cast<int32_t>(kExceptionTypesMax)) {
    return MACH_PORT_NULL;
  }
  Kernel& k = kernel();
  std::lock_guard<std::mutex> hold(k.mu);
  return k.exceptions[exception].port;
}

// With both options set, the send comes first and the received message then overwrites the same
// buffer. A failed send returns before any receive.
kern_return_t mach_msg(mach_msg_header_t* message, int32_t option, uint32_t sendSize,
                       uint32_t receiveSize, mach_port_t receiveName, uint32_t timeout,
                       mach_port_t) {
  if (!message) return KERN_INVALID_ARGUMENT;
  Kernel& k = kernel();
  std::unique_lock<std::mutex> hold(k.mu);
  if (option & MACH_SEND_MSG) {
    auto it = k.ports.find(message->msgh_remote_port);
    // At least a header is required because msgh_size is written into the copy below.
    if (it == k.ports.end() || sendSize < sizeof(mach_msg_header_t)) return MACH_SEND_INVALID_DEST;
    const auto* bytes = reinterpret_cast<const uint8_t*>(message);
    std::vector<uint8_t> copy(bytes, bytes + sendSize);
    reinterpret_cast<mach_msg_header_t*>(copy.data())->msgh_size = sendSize;
    it->second.queue.push_back(std::move(copy));
    // Waking all is needed: a single wake-up could go to a receiver of another port and be lost.
    k.cv.notify_all();
  }
  if (option & MACH_RCV_MSG) {
    // Fixed once, so wake-ups meant for other ports do not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
      // Looked up afresh on each pass, since waiting releases the lock and the port may be erased
      // meanwhile.
      auto it = k.ports.find(receiveName);
      if (it == k.ports.end() || !it->second.receive) return MACH_RCV_INVALID_NAME;
      if (!it->second.queue.empty()) {
        std::vector<uint8_t>& next = it->second.queue.front();
        // An exception request of 84 bytes needs 84 + 8 = 92 here; a buffer of 91 is refused and
        // the message stays queued.
        const uint32_t total = static_cast<uint32_t>(next.size() + sizeof(mach_msg_trailer_t));
        if (total > receiveSize) return MACH_RCV_TOO_LARGE;
        memcpy(message, next.data(), next.size());
        mach_msg_trailer_t trailer = {0, sizeof(mach_msg_trailer_t)};
        memcpy(reinterpret_cast<uint8_t*>(message) + next.size(), &trailer, sizeof trailer);
        it->second.queue.pop_front();
        return KERN_SUCCESS;
      }
      if (option & MACH_RCV_TIMEOUT) {
        if (k.cv.wait_until(hold, deadline) == std::cv_status::timeout) return MACH_RCV_TIMED_OUT;
      } else {
        k.cv.wait(hold);
      }
    }
  }
  return KERN_SUCCESS;
}

// Takes no lock itself: the calls it makes each lock the same non-recursive mutex.
kern_return_t raiseException(mach_port_t task, pid_t thread, int32_t exception,
                             const int64_t* codes, uint32_t codeCount) {
  const mach_port_t handler = task_exception_port_for(mach_task_self(), exception);
  if (handler == MACH_PORT_NULL) return KERN_FAILURE;
  mach_port_t reply = MACH_PORT_NULL;
  if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &reply) != KERN_SUCCESS) {
    return KERN_FAILURE;
  }
  ExceptionRequest request;
  // Fields not set below, such as an unused second code, are sent as zero instead of stray stack
  // bytes.
  memset(&request, 0, sizeof request);
  request.head.msgh_bits =
      MACH_MSG_TYPE_COPY_SEND | (MACH_MSG_TYPE_MAKE_SEND_ONCE << 8) | 0x80000000u;
  request.head.msgh_remote_port = handler;
  request.head.msgh_local_port = reply;
  request.head.msgh_id = kExceptionRaiseRequestID;
  request.descriptorCount = 2;
  request.thread.name = static_cast<mach_port_t>(thread);
  request.task.name = task;
  request.NDR.bytes[4] = 1;  // little-endian integers
  request.exception = exception;
  // The request has room for two codes, and further ones are dropped. Its length stays the same
  // with fewer.
  request.codeCount = codeCount > 2 ? 2 : codeCount;
  for (uint32_t i = 0; i < request.codeCount; ++i) request.code[i] = codes[i];
  const uint32_t sendSize = sizeof request - sizeof request.trailer;
  kern_return_t sent = mach_msg(&request.head, MACH_SEND_MSG, sendSize, 0, MACH_PORT_NULL,
                                MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
  if (sent != KERN_SUCCESS) {
    mach_port_deallocate(mach_task_self(), reply);
    return KERN_FAILURE;
  }
  // The receive counts the trailer too: 36 + 8 = 44 bytes, without which a normal reply would be
  // refused as too large.
  struct {
    ExceptionReply reply;
    mach_msg_trailer_t trailer;
  } answer;
  kern_return_t received = mach_msg(&answer.reply.head, MACH_RCV_MSG, 0, sizeof answer, reply,
                                    MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
  // Freed before the results are checked, so the failure paths below do not leak the reply port.
  mach_port_deallocate(mach_task_self(), reply);
  if (received != KERN_SUCCESS) return KERN_FAILURE;
  // A reply carries the request's id plus 100, here 2505.
  if (answer.reply.head.msgh_id != kExceptionRaiseRequestID + 100) return KERN_FAILURE;
  return answer.reply.returnCode;
}

}  // namespace os::mach

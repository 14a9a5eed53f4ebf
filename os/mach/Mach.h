// os::mach: the phone's port messaging, as far as a crash reporter's
// exception server uses it: port names with receive and send rights, the
// task's exception-port table (swap and set), and messages sent and received
// with mach_msg. The 64-bit exception request is 92 bytes as received (84
// sent and an 8-byte trailer); its reply is 36 bytes.
//
// The kernel's part is played by raiseException(): it looks up the port the
// task's table names for the exception's type, sends the request with a
// reply port of its own and blocks the raising thread until the reply
// arrives, answering the reply's return code (KERN_FAILURE when no port is
// registered for the type). Thread ports are named by the thread's kernel
// id. All functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace os::mach {

using mach_port_t = uint32_t;
using kern_return_t = int32_t;
using exception_mask_t = uint32_t;
using exception_behavior_t = int32_t;
using thread_state_flavor_t = int32_t;

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ADDRESS = 1;
inline constexpr kern_return_t KERN_PROTECTION_FAILURE = 2;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr kern_return_t KERN_FAILURE = 5;
inline constexpr kern_return_t KERN_INVALID_NAME = 15;
inline constexpr kern_return_t MACH_RCV_TIMED_OUT = 0x10004003;
inline constexpr kern_return_t MACH_RCV_INVALID_NAME = 0x10004002;
inline constexpr kern_return_t MACH_SEND_INVALID_DEST = 0x10000003;
inline constexpr kern_return_t MACH_RCV_TOO_LARGE = 0x10004004;

inline constexpr mach_port_t MACH_PORT_NULL = 0;
inline constexpr uint32_t MACH_PORT_RIGHT_RECEIVE = 1;
inline constexpr uint32_t MACH_MSG_TYPE_MAKE_SEND = 20;
inline constexpr uint32_t MACH_MSG_TYPE_MOVE_SEND_ONCE = 18;
inline constexpr uint32_t MACH_MSG_TYPE_MAKE_SEND_ONCE = 21;
inline constexpr uint32_t MACH_MSG_TYPE_COPY_SEND = 19;

inline constexpr int32_t MACH_SEND_MSG = 0x1;
inline constexpr int32_t MACH_RCV_MSG = 0x2;
inline constexpr int32_t MACH_RCV_LARGE = 0x4;
inline constexpr int32_t MACH_RCV_TIMEOUT = 0x100;
inline constexpr uint32_t MACH_MSG_TIMEOUT_NONE = 0;

inline constexpr int32_t EXCEPTION_DEFAULT = 1;
inline constexpr int32_t MACH_EXCEPTION_CODES = static_cast<int32_t>(0x80000000u);
inline constexpr int32_t THREAD_STATE_NONE = 13;

inline constexpr int32_t EXC_BAD_ACCESS = 1;
inline constexpr int32_t EXC_BAD_INSTRUCTION = 2;
inline constexpr int32_t EXC_ARITHMETIC = 3;
inline constexpr int32_t EXC_BREAKPOINT = 6;
inline constexpr int32_t EXC_CRASH = 10;
inline constexpr int32_t EXC_GUARD = 12;
inline constexpr exception_mask_t EXC_MASK_BAD_ACCESS = 1u << EXC_BAD_ACCESS;
inline constexpr exception_mask_t EXC_MASK_BAD_INSTRUCTION = 1u << EXC_BAD_INSTRUCTION;
inline constexpr exception_mask_t EXC_MASK_ARITHMETIC = 1u << EXC_ARITHMETIC;
inline constexpr exception_mask_t EXC_MASK_BREAKPOINT = 1u << EXC_BREAKPOINT;
inline constexpr exception_mask_t EXC_MASK_CRASH = 1u << EXC_CRASH;
inline constexpr exception_mask_t EXC_MASK_GUARD = 1u << EXC_GUARD;
inline constexpr uint32_t kExceptionTypesMax = 14;

inline constexpr int32_t kExceptionRaiseRequestID = 2405;  // mach_exception_raise

#pragma pack(push, 4)
struct mach_msg_header_t {
  uint32_t msgh_bits;
  uint32_t msgh_size;
  mach_port_t msgh_remote_port;
  mach_port_t msgh_local_port;
  mach_port_t msgh_voucher_port;
  int32_t msgh_id;
};
struct mach_msg_port_descriptor_t {
  mach_port_t name;
  uint32_t pad1;
  uint16_t pad2;
  uint8_t disposition;
  uint8_t type;
};
struct NDR_record_t {
  uint8_t bytes[8];
};
struct mach_msg_trailer_t {
  uint32_t msgh_trailer_type;
  uint32_t msgh_trailer_size;
};
// The 64-bit exception request as received.
struct ExceptionRequest {
  mach_msg_header_t head;
  uint32_t descriptorCount;
  mach_msg_port_descriptor_t thread;
  mach_msg_port_descriptor_t task;
  NDR_record_t NDR;
  int32_t exception;
  uint32_t codeCount;
  int64_t code[2];
  mach_msg_trailer_t trailer;
};
struct ExceptionReply {
  mach_msg_header_t head;
  NDR_record_t NDR;
  kern_return_t returnCode;
};
#pragma pack(pop)
static_assert(sizeof(ExceptionRequest) == 92);
static_assert(sizeof(ExceptionReply) == 36);

inline uint32_t MACH_MSGH_BITS_REMOTE(uint32_t bits) {
  return bits & 0x1f;
}

mach_port_t mach_task_self();
kern_return_t mach_port_allocate(mach_port_t task, uint32_t right, mach_port_t* name);
kern_return_t mach_port_insert_right(mach_port_t task, mach_port_t name, mach_port_t poly,
                                     uint32_t type);
kern_return_t mach_port_deallocate(mach_port_t task, mach_port_t name);

kern_return_t task_swap_exception_ports(mach_port_t task, exception_mask_t mask, mach_port_t port,
                                        exception_behavior_t behavior, thread_state_flavor_t flavor,
                                        exception_mask_t* masks, uint32_t* count,
                                        mach_port_t* ports, exception_behavior_t* behaviors,
                                        thread_state_flavor_t* flavors);
kern_return_t task_set_exception_ports(mach_port_t task, exception_mask_t mask, mach_port_t port,
                                       exception_behavior_t behavior, thread_state_flavor_t flavor);
// The port registered for one exception type (MACH_PORT_NULL when none).
mach_port_t task_exception_port_for(mach_port_t task, int32_t exception);

// Sends and/or receives. A receive waits (for `timeout` milliseconds with
// MACH_RCV_TIMEOUT) for the next message on `receiveName`; a message longer
// than `receiveSize` is refused with MACH_RCV_TOO_LARGE and stays queued.
kern_return_t mach_msg(mach_msg_header_t* message, int32_t option, uint32_t sendSize,
                       uint32_t receiveSize, mach_port_t receiveName, uint32_t timeout,
                       mach_port_t notify);

// The kernel's part: raises `exception` for `thread` of `task` and waits for
// the handler's reply; answers its return code.
kern_return_t raiseException(mach_port_t task, pid_t thread, int32_t exception,
                             const int64_t* codes, uint32_t codeCount);

// A task port name that is not this task (for tests of foreign requests).
mach_port_t otherTaskForTesting();
// Forgets every port and exception-port entry (between tests).
void resetForTesting();

}  // namespace os::mach

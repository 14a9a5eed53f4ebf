/*
 * Checks the Mach emulation in two stages: the table that maps exception types to ports, then a
 * raised exception travelling as a message to a handler thread and its reply coming back. Both
 * tests begin with resetForTesting(), because ports and the table outlive a single test. A port
 * needs a receive right and then a send right before it can be registered.
 */
#include <gtest/gtest.h>

#include <thread>

#include "os/mach/Mach.h"

using namespace os::mach;

TEST(MachTest, ExceptionPortTableSwapsAndSets) {
  resetForTesting();
  mach_port_t a, b;
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &a));
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &b));
  // A port without a send right cannot take exceptions.
  exception_mask_t masks[14];
  mach_port_t ports[14];
  exception_behavior_t behaviors[14];
  thread_state_flavor_t flavors[14];
  // In and out: the capacity of the arrays on entry, the number of entries filled in on return. It
  // is therefore set again before the next swap.
  uint32_t count = 14;
  EXPECT_EQ(KERN_INVALID_ARGUMENT,
            task_swap_exception_ports(mach_task_self(), EXC_MASK_BAD_ACCESS, a, EXCEPTION_DEFAULT,
                                      THREAD_STATE_NONE, masks, &count, ports, behaviors, flavors));
  ASSERT_EQ(KERN_SUCCESS, mach_port_insert_right(mach_task_self(), a, a, MACH_MSG_TYPE_MAKE_SEND));
  ASSERT_EQ(KERN_SUCCESS, mach_port_insert_right(mach_task_self(), b, b, MACH_MSG_TYPE_MAKE_SEND));
  ASSERT_EQ(KERN_SUCCESS,
            task_set_exception_ports(mach_task_self(), EXC_MASK_BAD_ACCESS | EXC_MASK_ARITHMETIC, a,
                                     EXCEPTION_DEFAULT, THREAD_STATE_NONE));
  count = 14;
  // The mask names two types, but only BAD_ACCESS had a port, so one old entry comes back.
  // ARITHMETIC is outside the mask and keeps port a.
  ASSERT_EQ(KERN_SUCCESS,
            task_swap_exception_ports(mach_task_self(), EXC_MASK_BAD_ACCESS | EXC_MASK_BREAKPOINT,
                                      b, EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES,
                                      THREAD_STATE_NONE, masks, &count, ports, behaviors, flavors));
  ASSERT_EQ(1u, count);  // one earlier entry, for the one type it held
  EXPECT_EQ(a, ports[0]);
  EXPECT_EQ(EXC_MASK_BAD_ACCESS, masks[0]);
  EXPECT_EQ(b, task_exception_port_for(mach_task_self(), EXC_BAD_ACCESS));
  EXPECT_EQ(a, task_exception_port_for(mach_task_self(), EXC_ARITHMETIC));
  EXPECT_EQ(b, task_exception_port_for(mach_task_self(), EXC_BREAKPOINT));
  // Only the caller's own task is accepted here; the port itself is valid.
  EXPECT_EQ(KERN_INVALID_ARGUMENT,
            task_set_exception_ports(otherTaskForTesting(), EXC_MASK_BAD_ACCESS, a,
                                     EXCEPTION_DEFAULT, THREAD_STATE_NONE));
}

TEST(MachTest, MessagesAndTheRaisedExceptionRoundTrip) {
  resetForTesting();
  mach_port_t port;
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port));
  ASSERT_EQ(KERN_SUCCESS,
            mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND));
  // No port for the type: the kernel's default, a failure.
  EXPECT_EQ(KERN_FAILURE, raiseException(mach_task_self(), 1, EXC_BAD_ACCESS, nullptr, 0));
  ASSERT_EQ(KERN_SUCCESS, task_set_exception_ports(mach_task_self(), EXC_MASK_BAD_ACCESS, port,
                                                   EXCEPTION_DEFAULT, THREAD_STATE_NONE));
  ExceptionRequest seen = {};
  // The handler needs its own thread, as raiseException() waits for the reply. seen is read only
  // after join(), so it needs no lock.
  std::thread handler([&] {
    ExceptionRequest request;
    // Too small a buffer is refused and the message stays.
    EXPECT_EQ(MACH_RCV_TOO_LARGE, mach_msg(&request.head, MACH_RCV_MSG, 0, 60, port, 0, 0));
    // The same message is received now that the buffer is large enough, which proves the refused
    // attempt did not consume it.
    ASSERT_EQ(KERN_SUCCESS, mach_msg(&request.head, MACH_RCV_MSG, 0, sizeof request, port, 0, 0));
    seen = request;
    ExceptionReply reply = {};
    // The reply goes to the port the request names as its local one, and its id is the request's
    // plus 100.
    reply.head.msgh_remote_port = request.head.msgh_local_port;
    reply.head.msgh_id = request.head.msgh_id + 100;
    reply.returnCode = 3;
    ASSERT_EQ(KERN_SUCCESS, mach_msg(&reply.head, MACH_SEND_MSG, sizeof reply, 0, 0, 0, 0));
  });
  const int64_t codes[2] = {1, 0x10};
  // The result is the returnCode the handler put in its reply.
  EXPECT_EQ(3, raiseException(mach_task_self(), 77, EXC_BAD_ACCESS, codes, 2));
  handler.join();
  // The size covers the message without its trailer, and exceeds the 60 bytes offered first.
  EXPECT_EQ(84u, seen.head.msgh_size);
  EXPECT_EQ(77u, seen.thread.name);
  EXPECT_EQ(mach_task_self(), seen.task.name);
  EXPECT_EQ(EXC_BAD_ACCESS, seen.exception);
  EXPECT_EQ(2u, seen.codeCount);
  const int64_t second = seen.code[1];  // the request packs its codes at 4-byte alignment
  EXPECT_EQ(0x10, second);
  EXPECT_EQ(8u, seen.trailer.msgh_trailer_size);
  // A zero timeout polls: nothing may be left in the queue once the one request is handled.
  ExceptionRequest nothing;
  EXPECT_EQ(MACH_RCV_TIMED_OUT, mach_msg(&nothing.head, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0,
                                         sizeof nothing, port, 0, 0));
}

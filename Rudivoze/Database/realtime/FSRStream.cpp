/*
 * Offers a handle on a socket stream whose state sits in a shared Impl, guarded by its mutex.
 * open() stores the handler and gives Impl to the network thread; write(), consumed() and close()
 * change it under the lock and wake that thread after releasing it, when there is something for it
 * to do.
 */
#include "Rudivoze/Database/realtime/FSRStream.h"

#include <mutex>

#include "Rudivoze/Database/realtime/FSRLookups.h"
#include "Rudivoze/Database/realtime/FSRStreamImpl.h"
#include "Rudivoze/Database/realtime/FSRStreamNetworkThread.h"

FSRStream::FSRStream(FSRStreamSettings settings)
    : impl_(std::make_shared<Impl>(std::move(settings))) {}

std::shared_ptr<FSRStream> FSRStream::create(FSRStreamSettings settings) {
  return std::shared_ptr<FSRStream>(new FSRStream(std::move(settings)));
}

FSRStream::~FSRStream() {
  close();
}

void FSRStream::open(Handler handler) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->handler = std::move(handler);
  }
  FSRStreamNetworkThread::shared().add(impl_);
}

void FSRStream::write(std::string bytes) {
  {
    std::unique_lock<std::mutex> g(impl_->mu);
    if (impl_->closeRequested || impl_->overflowed) return;
    if (impl_->out.empty()) {
      impl_->out = std::move(bytes);
      // No plain bytes wait before these: send them from here, sparing the
      // network thread a wake-up for each message.
      if (impl_->directWrites && impl_->writeDirectLocked(g)) return;
    } else {
      impl_->out.append(bytes);
    }
    // With 100 bytes in out, an offset of 40 and 20 encrypted bytes, 80 count against the limit.
    if (impl_->out.size() - impl_->outOffset + impl_->cipherOut.size() >
        impl_->settings.maxUnwrittenBytes) {
      // The peer is not reading: fail rather than hold the app's writes.
      impl_->overflowed = true;
      // Swapping with an empty string releases the memory, which clear() may keep.
      std::string().swap(impl_->out);
      impl_->outOffset = 0;
      std::string().swap(impl_->cipherOut);
    }
  }
  FSRStreamNetworkThread::shared().wake();
}

uint64_t FSRStream::networkLoopTurnsForTesting() {
  return FSRStreamNetworkThread::shared().turns();
}

size_t FSRStream::lookupThreadsForTesting() {
  return FSRLookups::shared().running();
}

size_t FSRStream::unwrittenBytes() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->out.size() - impl_->outOffset + impl_->cipherOut.size() + impl_->cipherInFlight;
}

void FSRStream::consumed(size_t bytes) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    // Read before the subtraction: what matters is whether the count had reached the limit.
    // Reporting more bytes than are counted gives 0, not a wrapped value.
    wake = impl_->unconsumed >= kMaxUnconsumedBytes;
    impl_->unconsumed = bytes > impl_->unconsumed ? 0 : impl_->unconsumed - bytes;
  }
  if (wake) FSRStreamNetworkThread::shared().wake();
}

void FSRStream::close() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (impl_->closeRequested) return;
    impl_->closeRequested = true;
    // Impl is shared and may outlive this object, so the handler and its captures are let go here.
    impl_->handler = nullptr;
  }
  FSRStreamNetworkThread::shared().wake();
}

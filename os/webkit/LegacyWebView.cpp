/*
 * Hosts one ScriptPage at a time, passes its frame loads to the delegate for a decision and puts
 * off the load event to the main queue.
 */
#include "os/webkit/LegacyWebView.h"

#include "os/dispatch/Dispatch.h"

namespace os::webkit {

std::shared_ptr<LegacyWebView> LegacyWebView::make() {
  return std::shared_ptr<LegacyWebView>(new LegacyWebView());
}

void LegacyWebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
  // The page belongs to the view, so its hook holds the view weakly to avoid an ownership cycle.
  std::weak_ptr<LegacyWebView> weak = weak_from_this();
  page_ = std::make_unique<ScriptPage>(
      baseURL, std::vector<std::string>{},
      [weak](const std::string& url) {
        auto self = weak.lock();
        if (!self) return;
        os::net::URLRequest request;
        request.url = url;
        auto delegate = self->delegate_.lock();
        // Without a delegate every frame address counts as allowed.
        if (!delegate || delegate->webViewShouldStartLoadWithRequest(
                             *self, request, WebViewNavigationType::Other)) {
          self->loadedFrames_.push_back(url);
        }
      },
      nullptr);
  page_->load(html);
  ScriptPage* loaded = page_.get();
  os::dispatch::asyncMain([weak, loaded] {
    auto self = weak.lock();
    // Another load may have replaced the page before this ran; its own queued block then fires its
    // load event.
    if (!self || self->page_.get() != loaded) return;
    self->page_->fireLoad();
    if (auto delegate = self->delegate_.lock()) delegate->webViewDidFinishLoad(*self);
  });
}

std::string LegacyWebView::stringByEvaluatingJavaScriptFromString(const std::string& script) {
  if (!page_) loadHTMLString("");
  return page_->evaluate(script);
}

}  // namespace os::webkit

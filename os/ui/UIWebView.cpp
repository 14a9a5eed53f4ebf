/*
 * Shows a page in one of two ways. loadRequest() hands the URL to a fresh WebPageLoader, whose
 * callbacks record the URL and body here and inform the delegate; loadHTMLString() builds a script
 * page, in which stringByEvaluatingJavaScriptFromString() then runs code. The two paths keep
 * separate state, so a fetched body does not reach the script page.
 */
#include "os/ui/UIWebView.h"

#include "os/dispatch/Dispatch.h"
#include "os/webkit/ScriptPage.h"

namespace os::ui {

UIWebView::UIWebView(const CGRect& frame) : UIView(frame) {}

UIWebView::~UIWebView() = default;

void UIWebView::viewDidInit() {
  scrollView_ = UIView::make<UIScrollView>(bounds());
  addSubview(scrollView_);
}

void UIWebView::layoutSubviews() {
  if (scrollView_) scrollView_->setFrame(bounds());
}

void UIWebView::loadRequest(const os::net::URLRequest& request) {
  if (loader_) loader_->cancel();
  loader_ = std::make_shared<WebPageLoader>();
  // The view owns the loader and the loader owns these callbacks, so a strong pointer here would
  // form a cycle.
  std::weak_ptr<UIWebView> weak = sharedAs<UIWebView>();
  // Shared by the hops of this load, so a redirect does not announce the start a second time; it
  // stays false while no hop has been allowed.
  auto started = std::make_shared<bool>(false);
  loader_->shouldLoad = [weak, started](const std::string& url) {
    auto self = weak.lock();
    if (!self) return false;
    self->currentURL_ = url;
    auto delegate = self->delegate();
    os::net::URLRequest hop;
    hop.url = url;
    bool allowed = !delegate || delegate->webViewShouldStartLoadWithRequest(
                                    *self, hop, UIWebViewNavigationType::Other);
    if (allowed && !*started) {
      *started = true;
      if (auto d = self->delegate()) d->webViewDidStartLoad(*self);
    }
    return allowed;
  };
  loader_->didFinish = [weak](const WebPageLoader::Page& page) {
    auto self = weak.lock();
    if (!self) return;
    self->pageBody_ = page.body;
    if (auto d = self->delegate()) d->webViewDidFinishLoad(*self);
  };
  loader_->didFail = [weak](const os::ErrorPtr& error) {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate()) d->webViewDidFailLoadWithError(*self, error);
  };
  loader_->load(request.url);
}

void UIWebView::stopLoading() {
  if (loader_) loader_->cancel();
}

void UIWebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
  std::weak_ptr<UIWebView> weak = sharedAs<UIWebView>();
  // page_ is set before load() runs the scripts, so a delegate that evaluates script during a
  // frame request finds this page instead of loading an empty one over it.
  page_ = std::make_unique<os::webkit::ScriptPage>(
      baseURL, std::vector<std::string>{},
      [weak](const std::string& url) {
        auto self = weak.lock();
        if (!self) return;
        os::net::URLRequest request;
        request.url = url;
        auto delegate = self->delegate();
        if (!delegate || delegate->webViewShouldStartLoadWithRequest(
                             *self, request, UIWebViewNavigationType::Other)) {
          self->loadedFrames_.push_back(url);
        }
      },
      nullptr);
  page_->load(html);
  os::webkit::ScriptPage* loaded = page_.get();
  os::dispatch::asyncMain([weak, loaded] {
    auto self = weak.lock();
    if (!self || self->page_.get() != loaded) return;
    self->page_->fireLoad();
    if (auto delegate = self->delegate()) delegate->webViewDidFinishLoad(*self);
  });
}

std::string UIWebView::stringByEvaluatingJavaScriptFromString(const std::string& script) {
  // The empty page is in place when this returns; its webViewDidFinishLoad() still follows on the
  // main queue.
  if (!page_) loadHTMLString("");
  return page_->evaluate(script);
}

}  // namespace os::ui

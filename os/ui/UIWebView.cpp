#include "os/ui/UIWebView.h"

namespace os::ui {

UIWebView::UIWebView(const CGRect& frame) : UIView(frame) {}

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
  std::weak_ptr<UIWebView> weak = sharedAs<UIWebView>();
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

}  // namespace os::ui

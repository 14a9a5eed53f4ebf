/*
 * Builds a view holding a web view with a spinner above it and keeps both sized and centred to its
 * bounds. The subviews are created in viewDidInit, not in the constructor, and are held by weak
 * pointers, so the view hierarchy owns them.
 */
#include "auth/FIRAuthWebView.h"

using namespace os::ui;

FIRAuthWebView::FIRAuthWebView(const CGRect& frame) : UIView(frame) {
  setBackgroundColor(UIColor::whiteColor());
}

void FIRAuthWebView::viewDidInit() {
  initializeSubviews();
}

void FIRAuthWebView::initializeSubviews() {
  auto webView = createWebView();
  auto spinner = createSpinner();
  addSubview(webView);
  // Added after the web view so that it is drawn on top of it.
  addSubview(spinner);
  webView_ = webView;
  spinner_ = spinner;
  layoutSubviews();
}

std::shared_ptr<UIWebView> FIRAuthWebView::createWebView() {
  auto webView = UIView::make<UIWebView>(CGRect{0, 0, 0, 0});
  webView->setOpaque(false);
  webView->setBackgroundColor(UIColor::clearColor());
  webView->scrollView()->setOpaque(false);
  webView->scrollView()->setBackgroundColor(UIColor::clearColor());
  webView->scrollView()->setBounces(false);
  webView->scrollView()->setAlwaysBounceVertical(false);
  webView->scrollView()->setAlwaysBounceHorizontal(false);
  return webView;
}

std::shared_ptr<UIActivityIndicatorView> FIRAuthWebView::createSpinner() {
  return UIView::make<UIActivityIndicatorView>(UIActivityIndicatorViewStyle::Gray);
}

void FIRAuthWebView::layoutSubviews() {
  auto webView = webView_.lock();
  auto spinner = spinner_.lock();
  // Also covers a layout pass that comes before both pointers are set.
  if (!webView || !spinner) return;
  CGRect b = bounds();
  webView->setFrame(CGRect{0, 0, b.size.width, b.size.height});
  // Needs the frame set just above, since the centre is derived from it.
  spinner->setCenter(webView->center());
}

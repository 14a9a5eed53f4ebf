/*
 * Turns table and picker selections into event streams and ties delegates and data sources to the
 * lifetime of a disposable. The selection streams use listeners of their own and don't touch the
 * delegate. Undoing a delegate or data source binding first checks that the table still uses the
 * object that was set, so a later binding survives the disposal of an earlier one.
 */
#include "os/ui/RxTableView.h"

namespace os::ui {

using os::rx::ControlEvent;
using os::rx::Disposable;
using os::rx::Observable;
using os::rx::Observer;

ControlEvent<NSIndexPath> rxItemSelected(const std::shared_ptr<UITableView>& table) {
  std::weak_ptr<UITableView> weak = table;
  return ControlEvent<NSIndexPath>(
      Observable<NSIndexPath>::create([weak](const Observer<NSIndexPath>& o) {
        auto t = weak.lock();
        if (!t) return Disposable();
        uint64_t id = t->addSelectionListener([o](const NSIndexPath& ip) { o.onNext(ip); });
        return Disposable::create([weak, id] {
          if (auto t = weak.lock()) t->removeSelectionListener(id);
        });
      }));
}

ControlEvent<std::pair<long, long>> rxItemSelected(const std::shared_ptr<UIPickerView>& picker) {
  using P = std::pair<long, long>;
  std::weak_ptr<UIPickerView> weak = picker;
  return ControlEvent<P>(Observable<P>::create([weak](const Observer<P>& o) {
    auto p = weak.lock();
    if (!p) return Disposable();
    uint64_t id =
        p->addSelectionListener([o](long row, long component) { o.onNext(P(row, component)); });
    return Disposable::create([weak, id] {
      if (auto p = weak.lock()) p->removeSelectionListener(id);
    });
  }));
}

Disposable rxSetDelegate(const std::shared_ptr<UITableView>& table,
                         const std::shared_ptr<UITableViewDelegate>& delegate) {
  table->setDelegate(delegate);
  std::weak_ptr<UITableView> weakTable = table;
  // Held weakly here and by the table, so the caller has to keep the delegate alive.
  std::weak_ptr<UITableViewDelegate> weakDelegate = delegate;
  return Disposable::create([weakTable, weakDelegate] {
    auto t = weakTable.lock();
    if (t && t->delegate().lock() == weakDelegate.lock()) t->setDelegate({});
  });
}

namespace detail {

Disposable bindDataSource(
    const std::shared_ptr<UITableView>& table, const std::shared_ptr<ItemsDataSource>& source,
    const std::function<Disposable(std::function<void()> reload)>& subscribe) {
  std::weak_ptr<UITableView> weak = table;
  // Set before subscribing: a stream that sends a list at once calls reload during subscribe(),
  // and the table must already read from this source.
  table->setDataSource(source);
  // The subscription keeps the data source alive (the table holds it weakly).
  auto sub = subscribe([weak, source] {
    if (auto t = weak.lock()) t->reloadData();
  });
  return Disposable::create([weak, source, sub] {
    // Ends the stream first, so no new list can trigger a reload during the detaching. The final
    // reload clears the rows, as the table then has no source.
    sub.dispose();
    auto t = weak.lock();
    if (t && t->dataSource().lock() == source) {
      t->setDataSource({});
      t->reloadData();
    }
  });
}

}  // namespace detail
}  // namespace os::ui

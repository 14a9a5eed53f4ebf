// Reactive bindings of tables and pickers.
//
//   rxBindItems<Cell>(items, table, "cell", configure)
//       (items.bind(to: table.rx.items(cellIdentifier:cellType:)))
//       makes the table's data source show each list the stream sends, one
//       row per element in section 0, each cell dequeued with the identifier
//       and configured with (row, element, cell). The data source lives as
//       long as the subscription; disposing it empties the table.
//   rxItemSelected(table)   the index path of each row the user selects
//   rxItemSelected(picker)  (row, component) of each user selection; rows
//                           chosen by code are not sent
//   rxSetDelegate(table, d) sets the delegate; item selection keeps flowing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "os/rx/Rx.h"
#include "os/ui/UIPickerView.h"
#include "os/ui/UITableView.h"

namespace os::ui {

os::rx::ControlEvent<NSIndexPath> rxItemSelected(const std::shared_ptr<UITableView>& table);
os::rx::ControlEvent<std::pair<long, long>> rxItemSelected(
    const std::shared_ptr<UIPickerView>& picker);
os::rx::Disposable rxSetDelegate(const std::shared_ptr<UITableView>& table,
                                 const std::shared_ptr<UITableViewDelegate>& delegate);

namespace detail {
// The element-independent part of rxBindItems: a data source whose rows come
// from callbacks.
class ItemsDataSource : public UITableViewDataSource {
 public:
  std::function<long()> count;
  std::function<UITableViewCellPtr(const std::shared_ptr<UITableView>&, const NSIndexPath&)> cell;
  long numberOfRowsInSection(const std::shared_ptr<UITableView>&, long section) override {
    return section == 0 && count ? count() : 0;
  }
  UITableViewCellPtr cellForRowAt(const std::shared_ptr<UITableView>& tv,
                                  const NSIndexPath& ip) override {
    return cell(tv, ip);
  }
};
os::rx::Disposable bindDataSource(
    const std::shared_ptr<UITableView>& table, const std::shared_ptr<ItemsDataSource>& source,
    const std::function<os::rx::Disposable(std::function<void()> reload)>& subscribe);
}  // namespace detail

template <class Cell, class T>
os::rx::Disposable rxBindItems(
    const os::rx::Observable<std::vector<T>>& items, const std::shared_ptr<UITableView>& table,
    const std::string& cellIdentifier,
    std::function<void(long row, const T& element, const std::shared_ptr<Cell>& cell)> configure) {
  auto list = std::make_shared<std::vector<T>>();
  auto source = std::make_shared<detail::ItemsDataSource>();
  source->count = [list] { return long(list->size()); };
  source->cell = [list, cellIdentifier, configure](const std::shared_ptr<UITableView>& tv,
                                                   const NSIndexPath& ip) {
    auto cell =
        std::dynamic_pointer_cast<Cell>(tv->dequeueReusableCellWithIdentifier(cellIdentifier, ip));
    if (!cell) uiFatal("the cell for \"" + cellIdentifier + "\" is not of the bound cell class");
    if (configure) configure(ip.row, (*list)[size_t(ip.row)], cell);
    return std::static_pointer_cast<UITableViewCell>(cell);
  };
  return detail::bindDataSource(table, source, [items, list](std::function<void()> reload) {
    return items.subscribe([list, reload](const std::vector<T>& v) {
      *list = v;
      reload();
    });
  });
}

}  // namespace os::ui

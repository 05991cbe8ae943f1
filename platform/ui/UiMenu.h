// Menus as plain data: panels build them, a toolkit shows them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace czui {

class UiMenu;

struct UiMenuItem {
    std::string title;
    std::function<void()> action;  // empty: the item does nothing when chosen
    std::string keyEquivalent;     // shown beside the title; empty for none
    bool enabled = true;
    bool checked = false;
    bool separator = false;
    std::shared_ptr<UiMenu> submenu;

    void SetChecked(bool on) { checked = on; }
    bool Checked() const { return checked; }
};

class UiMenu {
public:
    explicit UiMenu(std::string title = {}) : title(std::move(title)) {}

    // Appends an item with no key equivalent; returns it for further settings
    // (valid until the next item is added).
    UiMenuItem& AddItem(const std::string& itemTitle, std::function<void()> action) {
        UiMenuItem item;
        item.title = itemTitle;
        item.action = std::move(action);
        items.push_back(std::move(item));
        return items.back();
    }
    void AddSeparator() {
        UiMenuItem item;
        item.separator = true;
        item.enabled = false;
        items.push_back(std::move(item));
    }
    // Appends an item that opens the menu as a submenu.
    UiMenuItem& AddSubMenu(UiMenu menu, const std::string& itemTitle) {
        UiMenuItem item;
        item.title = itemTitle;
        item.submenu = std::make_shared<UiMenu>(std::move(menu));
        items.push_back(std::move(item));
        return items.back();
    }

    std::string title;
    std::vector<UiMenuItem> items;
};

}  // namespace czui

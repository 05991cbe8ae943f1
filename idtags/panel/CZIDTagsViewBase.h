// The base of the ID tags panel's five views: what the top bar offers for
// the view (secondary and third menus, refresh, search, recursive) and what
// it tells the view. A view is a panel whose view the ID tags panel embeds
// in its content area.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/host/SNCPanel.h"

class CZIDTagsInstance;

class CZIDTagsViewBase : public SNCPanel {
public:
    virtual std::vector<std::string> secondaryFunctionNames() { return {}; }
    // A non-empty list shows the third menu and hides the refresh button.
    virtual std::vector<std::string> thirdFunctionNames() { return {}; }
    void setSecondaryFunction(int index) { curSecondary = index; secondaryFunctionChanged(); }
    void setThirdFunction(int index) { curThird = index; thirdFunctionChanged(); }
    // The view needs the query database.
    virtual bool requiresAssetReady() { return false; }
    virtual void onAssetReady() {}
    virtual bool supportsUserRefresh() { return false; }
    virtual void handleUserRefresh() {}
    virtual bool supportSearch() { return false; }
    void setSearch(const std::string& text) { curSearch = text; searchChanged(); }
    virtual bool supportsRecursive() { return false; }
    // Queued writes to these files failed: what the view shows of them
    // becomes what they hold.
    virtual void tagWritesFailed(const std::vector<std::string>&) {}
    void setRecursive(bool on) { recursive = on; recursiveChanged(); }

    bool recursive = false;
    int curSecondary = 0;
    int curThird = 0;
    std::string curSearch;
    std::weak_ptr<CZIDTagsInstance> instance;

protected:
    virtual void secondaryFunctionChanged() {}
    virtual void thirdFunctionChanged() {}
    virtual void searchChanged() {}
    virtual void recursiveChanged() {}
};
using CZIDTagsViewRef = std::shared_ptr<CZIDTagsViewBase>;

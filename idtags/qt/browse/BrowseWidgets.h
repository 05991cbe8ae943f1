// Small pieces the value views of the ID tags panel share.
#pragma once

#include <QEvent>
#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CZIDTagsInstance;

// Runs the block whenever the widget is shown.
class CZOnShow : public QObject {
public:
    CZOnShow(QWidget* w, std::function<void()> block) : QObject(w), mBlock(std::move(block))
    {
        w->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Show)
            mBlock();
        return false;
    }

private:
    std::function<void()> mBlock;
};

// The file list page with those files in the panel's host, returning to
// the panel; nothing without files.
void ShowFilesOfValue(const std::shared_ptr<CZIDTagsInstance>& panel, const std::vector<std::string>& paths);

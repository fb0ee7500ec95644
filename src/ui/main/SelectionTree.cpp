/*
 * Builds the user tree of a selection sheet. The constructor joins a new OutlineViewDataSource and
 * CheckBoxSubClass to the given view and selection set, and sets the view to read-only, single
 * selection, no header and no drag. It keeps top-level rows expanded after resets and insertions.
 * Each tree adds itself to a process-wide list until it is destroyed, so the static chosenUsers
 * can gather users from every tree alive at the time of the call.
 */
#include "ui/main/SelectionTree.h"

#include "ui/main/CheckBoxSubClass.h"
#include "ui/main/OutlineViewDataSource.h"

#include "core/model/User.h"

#include <QTreeView>

namespace {

// A function-local static is built on first use, so registration never depends on the order in
// which globals are initialised.
QList<SelectionTree *> &liveTrees() {
    static QList<SelectionTree *> trees;
    return trees;
}

} // namespace

SelectionTree::SelectionTree(QTreeView *view, QSet<TreeItem *> *selection, const void *window,
                             const std::optional<QList<User *>> &excluded, QObject *parent)
    : QObject(parent), m_view(view), m_selection(selection),
      m_dataSource(new OutlineViewDataSource(nullptr, this)) {
    liveTrees().append(this);
    if (excluded) m_dataSource->setExcludedUser(*excluded);
    m_boxes = new CheckBoxSubClass(m_dataSource, selection, window, this);
    m_boxes->replaceGroupsByUsers();
    m_dataSource->setCheckBoxes(m_boxes);
    m_dataSource->setOutlineView(view);
    view->setHeaderHidden(true);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setDragDropMode(QAbstractItemView::NoDragDrop);
    view->expandAll();
    // Groups stay open whatever the tree does.
    connect(m_dataSource, &QAbstractItemModel::modelReset, view, &QTreeView::expandAll);
    connect(m_dataSource, &QAbstractItemModel::rowsInserted, view,
            [view, model = m_dataSource](const QModelIndex &parent, int first, int last) {
                // Only rows inserted at the top level, the groups, are expanded. Rows added inside
                // a group are left alone.
                if (parent.isValid()) return;
                for (int row = first; row <= last; ++row) view->expand(model->index(row, 0));
            });
}

SelectionTree::~SelectionTree() { liveTrees().removeAll(this); }

QSet<const User *> SelectionTree::chosenUsers() {
    QSet<const User *> users;
    // The QSet merges a user ticked in two sheets. dynamic_cast drops selected items that are not
    // users.
    for (const SelectionTree *tree : std::as_const(liveTrees()))
        for (TreeItem *item : std::as_const(*tree->m_selection))
            if (const auto *user = dynamic_cast<const User *>(item)) users.insert(user);
    return users;
}

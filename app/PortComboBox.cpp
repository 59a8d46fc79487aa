#include "app/PortComboBox.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <algorithm>

#include "app/Main.h"

namespace {

// Draws an item as its path with the port's details in a smaller, quieter line beneath.
class PortItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const QString details = index.data(PortComboBox::DetailsRole).toString();
        if (details.isEmpty()) return QStyledItemDelegate::paint(painter, option, index);
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        // With the text emptied, the style draws only the rest of the row, such as the selection
        // background; otherwise the path would appear twice.
        item.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

        // The 4 pixels taken off at the left and right are the 8 that sizeHint adds to the width.
        const QRect area = option.rect.adjusted(4, 1, -4, -1);
        const bool selected = option.state & QStyle::State_Selected;
        painter->save();
        painter->setPen(
            option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        painter->drawText(area, Qt::AlignLeft | Qt::AlignTop, index.data().toString());
        QFont small = option.font;
        small.setPointSizeF(small.pointSizeF() * 0.85);
        painter->setFont(small);
        painter->setPen(
            option.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
        painter->drawText(area, Qt::AlignLeft | Qt::AlignBottom,
                          QFontMetrics(small).elidedText(details, Qt::ElideRight, area.width()));
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        const QString details = index.data(PortComboBox::DetailsRole).toString();
        if (details.isEmpty()) return size;
        QFont small = option.font;
        // The same factor as in paint, 10 pt becoming 8.5 pt. The two must agree, or the second
        // line no longer fits the height reserved for it.
        small.setPointSizeF(small.pointSizeF() * 0.85);
        const QFontMetrics metrics(small);
        size.setHeight(size.height() + metrics.height());
        size.setWidth(std::max(size.width(), metrics.horizontalAdvance(details) + 8));
        return size;
    }
};

}  // namespace

PortComboBox::PortComboBox(QWidget* parent) : QComboBox(parent) {
    setItemDelegate(new PortItemDelegate(this));
}

void PortComboBox::RefreshPorts() {
    const QString picked = currentIndex() >= 0 ? itemText(currentIndex()) : QString();
    const QString typed = lineEdit() ? lineEdit()->text() : QString();
    // The list changes under the pick; what the user sees is set again below.
    const QSignalBlocker quiet(this);
    while (count() > FixedItems) removeItem(count() - 1);
    for (const SerialPortEntry& port : PortsAfterTheFixedItems(listPorts_())) {
        const QString details = QString::fromStdString(PortDetails(port));
        addItem(QString::fromStdString(port.path));
        setItemData(count() - 1, details, DetailsRole);
        setItemData(count() - 1, details, Qt::ToolTipRole);
    }
    const int again = picked.isEmpty() ? -1 : findText(picked, Qt::MatchExactly);
    setCurrentIndex(again);
    if (again < 0 && lineEdit()) lineEdit()->setText(picked.isEmpty() ? typed : PromptText);
}

void PortComboBox::showPopup() {
    RefreshPorts();
    // The list is as wide as its widest entry, details included, not only as the field.
    QAbstractItemView* list = view();
    // Adds the frame on both sides and room for a vertical scroll bar, which would otherwise take
    // its width from the entries.
    list->setMinimumWidth(list->sizeHintForColumn(0) + 2 * list->frameWidth() +
                          style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    QComboBox::showPopup();
}

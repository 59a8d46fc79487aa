// The port list: COM1..COM20 as stored in the form, then the machine's other serial ports by
// device path, with what the system knows of each shown under the path. The other ports are read
// again each time the list opens, so an adapter plugged in after start-up appears.
#pragma once

#include <QComboBox>
#include <functional>
#include <utility>
#include <vector>

#include "ports/SerialPorts.h"

class PortComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit PortComboBox(QWidget* parent = nullptr);

    // Where the machine's ports come from (at first ListSerialPorts); the window that holds the
    // list gives its own.
    void ListPortsWith(std::function<std::vector<SerialPortEntry>()> listPorts) {
        listPorts_ = std::move(listPorts);
    }

    // Reads the machine's ports again. A picked port that is still there stays picked; one that
    // has gone leaves nothing picked.
    void RefreshPorts();

    void showPopup() override;

    static constexpr int FixedItems = FixedPortItems;
    static constexpr int DetailsRole = Qt::UserRole + 1;

private:
    std::function<std::vector<SerialPortEntry>()> listPorts_ = ListSerialPorts;
};

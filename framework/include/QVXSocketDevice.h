// The host's socket device base. This host keeps no sockets of its own for it: the BACnet
// device base below talks UDP itself, so these operations do the least.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "QVXVDevice.h"

class QVXSocketDevice : public QVXVDevice {
public:
    QVXSocketDevice();
    ~QVXSocketDevice() override;

    virtual int process(int socketId, unsigned char* data, int length);
    virtual int process_data(int socketId, unsigned char* data, int length) = 0;
    virtual int OnConnected(int socketId);
    virtual int RefreshStatus();
    virtual int StartSocket(std::string address, unsigned short port);
    virtual int CloseSocket(int socketId);
    virtual int SendSocketData(const unsigned char* data, unsigned int length) {
        return QVXSocketDevice::SendSocketData(defaultSocketId_, data, length);
    }
    virtual int SendSocketData(int socketId, const unsigned char* data, unsigned int length);
    virtual int SendSocketData(std::vector<boost::asio::const_buffer> buffers) {
        return QVXSocketDevice::SendSocketData(defaultSocketId_, std::move(buffers));
    }
    virtual int SendSocketData(int socketId, std::vector<boost::asio::const_buffer> buffers);

protected:
    int defaultSocketId_ = 0;
    // Names the remote device; empty means there is nothing to talk to.
    std::string remoteAddress_;
};

// A minimal controller SDK: the host's base for devices reached over a socket. The socket
// itself is the host's.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "QVXVDevice.h"

class QVXSocketDevice : public QVXVDevice {
public:
    QVXSocketDevice();
    ~QVXSocketDevice() override;

    // Slots 23 to 32.
    virtual int process(int socketId, unsigned char* data, int length);
    virtual int process_data(int socketId, unsigned char* data, int length) = 0;
    virtual int OnConnected(int socketId);
    virtual int RefreshStatus();
    virtual int StartSocket(const std::string& address, unsigned short port);
    virtual int CloseSocket(int socketId);
    virtual int SendSocketData(const unsigned char* data, unsigned int length) {
        return QVXSocketDevice::SendSocketData(socketId_, data, length);
    }
    virtual int SendSocketData(int socketId, const unsigned char* data, unsigned int length);
    virtual int SendSocketData(const std::vector<boost::asio::const_buffer>& buffers) {
        return QVXSocketDevice::SendSocketData(socketId_, buffers);
    }
    virtual int SendSocketData(int socketId, const std::vector<boost::asio::const_buffer>& buffers);

protected:
    int socketId_;  // the default socket; its name is the host's
    std::string remoteAddress_;
};

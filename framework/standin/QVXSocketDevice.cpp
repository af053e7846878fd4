// The stand-in host's socket base: no sockets of its own, so every operation does the least.
#include "QVXSocketDevice.h"

QVXSocketDevice::QVXSocketDevice() = default;
QVXSocketDevice::~QVXSocketDevice() = default;

int QVXSocketDevice::process(int socketId, unsigned char* data, int length) {
    return process_data(socketId, data, length);
}
int QVXSocketDevice::OnConnected(int) { return 0; }
int QVXSocketDevice::RefreshStatus() { return 0; }
int QVXSocketDevice::StartSocket(std::string, unsigned short) { return 0; }
int QVXSocketDevice::CloseSocket(int) { return 0; }
int QVXSocketDevice::SendSocketData(int, const unsigned char*, unsigned int) { return 0; }
int QVXSocketDevice::SendSocketData(int, std::vector<boost::asio::const_buffer>) { return 0; }

// UniDataDevice::InitSetting: the settings mode, and the maps it loads.
// Included from UniDataDevice.h.
#pragma once

template <class Data, class Base, int SpId>
int UniDataDevice<Data, Base, SpId>::InitSetting(const Json::Value& settings) {
    {
        std::lock_guard<std::recursive_mutex> round(roundMutex_);
        data_.id = this->DataId();
    }
    return this->QVXVDevice::InitSetting(settings);
}

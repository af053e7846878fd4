// A minimal controller SDK: the controller a device is initialised with.
#pragma once

// The plug-in only passes a weak pointer to it on, so its contents stay the host's.
class QVXController;

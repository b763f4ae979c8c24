// The registration steps of the module body, one per domain. module.cpp calls them in this
// order; each adds its names to the module. A class must be registered before anything whose
// doc-string signature should name it, and enums before every record that carries them.
#pragma once

#include <pybind11/pybind11.h>

#include "python/conversions.h"

namespace tavrel::python {

namespace py = pybind11;

// exceptions.cpp: the six exception classes and their translators.
void registerExceptions(py::module_& m);
// enums.cpp: the seven enums.
void registerEnums(py::module_& m);
// records.cpp: Version, DeviceInfo, DeviceDescriptor, DeviceSelector.
void registerDeviceRecords(py::module_& m);
// arm.cpp: discover_devices and wait_for_device.
void registerDiscovery(py::module_& m);
// records.cpp: TorqueFoldParameters, JointLimits, DeviceSettings, Duration, ArmState.
void registerStateRecords(py::module_& m);
// arm.cpp: ArmControl and Arm.
void registerArm(py::module_& m);
// records.cpp: JointDiag, GripperDiag, ArmDiagnostics.
void registerDiagnosticsRecords(py::module_& m);
// controls.cpp: the six command records.
void registerCommandRecords(py::module_& m);
// controls.cpp: the six control handles.
void registerActiveControls(py::module_& m);
// model.cpp: Model.
void registerModel(py::module_& m);
// controls.cpp: GripperState and Gripper.
void registerGripper(py::module_& m);

}  // namespace tavrel::python

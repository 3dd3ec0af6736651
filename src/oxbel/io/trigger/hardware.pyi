from oxbel.io.camera.base import CameraDriver
from oxbel.io.trigger.base import CameraCoupledTrigger

class HardwareTrigger(CameraCoupledTrigger):
    def bind_camera(self, camera: CameraDriver) -> None: ...

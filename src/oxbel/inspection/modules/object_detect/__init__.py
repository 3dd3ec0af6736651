"""Object detection inspection: crops of detected objects."""

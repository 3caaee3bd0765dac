// The capture session.

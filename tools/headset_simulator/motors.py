"""Motor model of the simulated headset: a move drives a motor's current_position towards its
target at a settable speed, stop and brake halt it where it is, calibrate drives it back to its
reference. Positions are worked out from the clock when read, so no thread is needed."""
import time

ENABLED_BIT = 8
POSITION_SHIFT, POSITION_MASK = 9, 0x7F
DISPLACEMENT_SHIFT, DISPLACEMENT_MASK = 16, 0x7F
CALIBRATE_SHIFT, CALIBRATE_MASK = 24, 0x7
OPERATION_SHIFT, OPERATION_MASK = 27, 0x3
STOP, FORWARD, BACKWARD, BRAKE = 0, 1, 2, 3
MAX_POSITION = POSITION_MASK


class _Motion:
    def __init__(self, position):
        self.start = float(position)
        self.target = float(position)
        self.since = 0.0


class MotorModel:
    """speed: positions per second (0 moves at once); reference: where calibrate returns to."""

    def __init__(self, speed=40.0, reference=0, clock=time.monotonic):
        self.speed = float(speed)
        self.reference = int(reference)
        self._clock = clock
        self._motors = {}

    def _motion(self, index):
        return self._motors.setdefault(index, _Motion(self.reference))

    def _position_at(self, m, now):
        if self.speed <= 0 or m.start == m.target:
            return m.target
        step = self.speed * (now - m.since)
        if m.target > m.start:
            return min(m.target, m.start + step)
        return max(m.target, m.start - step)

    def position(self, index):
        return int(self._position_at(self._motion(index), self._clock()))

    def _drive(self, index, target):
        now = self._clock()
        m = self._motion(index)
        m.start = self._position_at(m, now)
        m.target = float(max(0, min(MAX_POSITION, target)))
        m.since = now

    def command(self, index, word):
        """A register write from the host: start, halt or calibrate the motor."""
        enabled = (word >> ENABLED_BIT) & 1
        operation = (word >> OPERATION_SHIFT) & OPERATION_MASK
        displacement = (word >> DISPLACEMENT_SHIFT) & DISPLACEMENT_MASK
        calibrate = (word >> CALIBRATE_SHIFT) & CALIBRATE_MASK
        here = self._position_at(self._motion(index), self._clock())
        if enabled and calibrate:
            self._drive(index, self.reference)
        elif enabled and operation == FORWARD:
            self._drive(index, here + displacement)
        elif enabled and operation == BACKWARD:
            self._drive(index, here - displacement)
        else:  # stop, brake, or a disabled motor
            self._drive(index, here)

    def place(self, index, word):
        """A value set by hand: the motor stands at the word's current_position."""
        position = (word >> POSITION_SHIFT) & POSITION_MASK
        m = self._motion(index)
        m.start = m.target = float(position)
        m.since = self._clock()

    def word(self, index, stored):
        """The stored word with the motor's present position in current_position."""
        return (stored & ~(POSITION_MASK << POSITION_SHIFT)) | (self.position(index) << POSITION_SHIFT)

    def state(self):
        return {"speed": self.speed, "reference": self.reference,
                "positions": {str(i): self.position(i) for i in sorted(self._motors)}}

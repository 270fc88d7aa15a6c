"""An independent encoder of stream packets, written from the layout tables: header, frames,
packets of 8-byte channel records, and the expected decoding of what it wrote."""
import struct


def record(channel_id, adc, has_error, error_info, prefix=0, spare=0):
    """One 8-byte channel record."""
    assert 0 <= channel_id < 128 and -(1 << 23) <= adc < (1 << 23) and 0 <= error_info < 256
    b6 = channel_id | ((error_info & 1) << 7)
    b7 = (error_info >> 1) | (0x80 if has_error else 0)
    return struct.pack("<HB", prefix, spare) + (adc & 0xFFFFFF).to_bytes(3, "little") + bytes([b6, b7])


def packet(records, reserved=0):
    body = b"".join(records)
    return struct.pack("<HI", reserved, len(body)) + body


def frame(frame_id, packets, packet_count=None, frame_size=None):
    body = b"".join(packets)
    count = len(packets) if packet_count is None else packet_count
    size = len(body) if frame_size is None else frame_size
    return struct.pack("<HHI", frame_id, count, size) + body


def stream(stream_id, frames, stream_type=0, frame_count=None, stream_size=None, tail=b""):
    body = b"".join(frames)
    count = len(frames) if frame_count is None else frame_count
    size = len(body) if stream_size is None else stream_size
    return struct.pack("<IHHI", stream_id, stream_type, count, size) + body + tail


def channel_json(channel_id, adc, has_error, error_info, prefix=0, spare=0):
    return {"channel_id": channel_id, "adc_data": adc, "has_error": has_error, "error_info": error_info}

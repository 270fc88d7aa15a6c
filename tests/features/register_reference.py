"""Independent reference for the register bit layouts: the field tables of the headset's nine
register blocks, and an encoder/decoder written directly from them in plain Python integers."""

MASK64 = (1 << 64) - 1

CHANNEL = [("enabled", 8, 1), ("connected_nerv_id", 9, 4), ("connected_nerv_channel_id", 13, 3),
           ("gain_stage_1", 16, 2), ("gain_stage_2", 18, 2), ("impedance_monitoring_enabled", 20, 1),
           ("lpf_setting", 21, 2), ("cms_drl_id", 23, 4), ("cms_contribution_ch", 27, 5),
           ("motor_associated", 32, 1), ("associated_motor_id", 33, 8)]

# block: (id key or None, id bits filled by the writer, writer starts from zero,
#         [(field, low bit, width, side)]) with side "both", "parse" or "write".
BLOCKS = {
    "synap": ("synap_id", 8, False, [f + ("both",) for f in CHANNEL]),
    "ref": ("ref_id", 8, False, [f + ("both",) for f in CHANNEL]),
    "nerv": ("nerv_id", 4, False, [("enabled", 4, 1, "both"), ("osr_for_exg", 5, 5, "both"),
                                   ("osr_for_impedance", 10, 5, "both"), ("led0", 15, 1, "both"),
                                   ("led1", 16, 1, "both")]),
    "motor": ("motor_id", 8, True, [("enabled", 8, 1, "both"), ("current_position", 9, 7, "parse"),
                                    ("displacement", 16, 7, "both"), ("is_motor_group", 23, 1, "both"),
                                    ("calibrate", 24, 3, "both"), ("operation", 27, 2, "both"),
                                    ("status", 29, 3, "parse"), ("stall_switch", 32, 1, "both")]),
    "cms_drl": ("cms_drl_id", 8, False, [("enabled", 8, 1, "both"), ("connected_nerv", 9, 4, "both"),
                                         ("cms_mon_ch", 13, 3, "both"), ("drl_mon_ch", 16, 3, "both"),
                                         ("drl_impedance_monitoring_enabled", 19, 1, "both"),
                                         ("cms_input_map", 20, 24, "both"), ("cms_stage1_gain", 44, 4, "both"),
                                         ("cms_stage2_gain", 48, 4, "both"), ("drl_gain", 52, 4, "both"),
                                         ("drl_control", 56, 1, "both"), ("cms_led", 57, 1, "both"),
                                         ("cms_pga", 44, 4, "write")]),
    "features": ("features_id", 0, False, [("start_stop_acq", 0, 1, "both"),
                                           ("auto_impedance_control", 1, 1, "both"),
                                           ("auto_cms_pga_control", 2, 1, "both")]),
    "definition": ("definition_id", 0, False, [("lockdown_system_config", 0, 1, "both"),
                                               ("eeg_stream_enabled", 1, 2, "both"),
                                               ("z_stream_enabled", 3, 8, "both"),
                                               ("notch_enabled", 11, 4, "both"),
                                               ("bucket_output_ports", 15, 4, "both"),
                                               ("exporter_ports", 19, 4, "both"),
                                               ("exporter_interface", 23, 2, "both")]),
    "routing": (None, 0, False, [("route_id", 0, 10, "both"), ("source_id", 10, 14, "both"),
                                 ("destination_id", 24, 14, "both")]),
    "bucket": ("bucket_id", 8, False, [("enabled", 8, 1, "both"), ("input_ports", 9, 4, "both"),
                                       ("output_ports", 13, 4, "both")]),
}


def hex_text(word):
    return "0x%016X" % (word & MASK64)


def decode(block, register_id, word):
    id_key, _, _, fields = BLOCKS[block]
    out = {} if id_key is None else {id_key: register_id}
    for name, low, width, side in fields:
        if side != "write":
            out[name] = (word >> low) & ((1 << width) - 1)
    return out


def encode(block, register_id, fields, current_word):
    """fields: name -> non-negative int (already as the writer reads it)."""
    _, id_bits, from_zero, layout = BLOCKS[block]
    id_mask = (1 << id_bits) - 1
    if from_zero:
        word = register_id & id_mask
    else:
        word = (current_word & ~id_mask) | (register_id & id_mask)
    for name, low, width, side in layout:
        if side == "parse" or name not in fields:
            continue
        value = fields[name]
        if block == "motor" and name == "displacement":
            value = min(value, 127)
        mask = ((1 << width) - 1) << low
        word = (word & ~mask) | ((value << low) & mask)
    return word & MASK64

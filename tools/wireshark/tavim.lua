-- Wireshark dissector for TAVIM messages, as the library's captures record
-- them (pcapng, link type USER0): one packet per message a host sent or
-- delivery it received, the interface named by the device's address. And
-- for a serial device's line (link type USER1, an interface of its own with
-- the same name): one packet per frame as the line carried it, start byte,
-- hex digits, CRC and end byte, so framing faults can be seen.
--
-- Install: copy this file into Wireshark's Lua plugin folder
-- (~/.local/lib/wireshark/plugins for one user; `tshark -G folders` names
-- them), or run tshark -X lua_script:tavim.lua.

-- Makes proto's experts from rows {abbreviation, text, group, severity} and
-- returns them in the same order.
local function add_experts(proto, rows)
    local made = {}
    for i, row in ipairs(rows) do made[i] = ProtoExpert.new(row[1], row[2], row[3], row[4]) end
    proto.experts = made
    return table.unpack(made)
end

-- Registers proto's dissector. A packet is one item of proto over all its
-- bytes, named column in the Protocol column. describe(tvb, pinfo, root)
-- adds the packet's parts below root and returns its summary, which goes to
-- the Info column and the item's text marked with the direction ("out: " from
-- the host, "in: " to it); or returns nil when it has set the Info column.
local function set_dissector(proto, column, describe)
    proto.dissector = function(tvb, pinfo, tree)
        local n = tvb:len()
        pinfo.cols.protocol = column
        local root = tree:add(proto, tvb(0, n))
        local info = describe(tvb, pinfo, root)
        if info ~= nil then
            local dir = pinfo.p2p_dir
            if dir == P2P_DIR_SENT then info = "out: " .. info elseif dir == P2P_DIR_RECV then info = "in: " .. info end
            pinfo.cols.info = info
            root:append_text(", " .. info)
        end
        return n
    end
end

local tavim = Proto("tavim", "TAVIM device message")
local interface_name = Field.new("frame.interface_name")

local kinds = {
    [1] = "command", [2] = "response", [3] = "notification",
}

local f = tavim.fields
f.type = ProtoField.uint32("tavim.type", "Message type", base.DEC, kinds)
f.c1 = ProtoField.uint32("tavim.c1", "Header C1", base.DEC)
f.c2 = ProtoField.uint32("tavim.c2", "Header C2", base.DEC)
f.c3 = ProtoField.uint32("tavim.c3", "Header C3", base.DEC)
f.tag = ProtoField.uint8("tavim.tag", "Payload tag", base.HEX)
f.payload = ProtoField.bytes("tavim.payload", "Payload")
f.block_number = ProtoField.uint16("tavim.block.number", "Block number", base.DEC)
f.block_length = ProtoField.uint16("tavim.block.length", "Block slice length", base.DEC)
f.block_total = ProtoField.uint32("tavim.block.total", "Series total length", base.DEC)
f.block_data = ProtoField.bytes("tavim.block.data", "Block slice")
f.element = ProtoField.bytes("tavim.element", "Element")
f.element_tag = ProtoField.bytes("tavim.element.tag", "Tag")
f.element_length = ProtoField.uint32("tavim.element.length", "Length", base.DEC)
f.element_value = ProtoField.bytes("tavim.element.value", "Value")

local e_cut, e_malformed, e_number = add_experts(tavim, {
    { "tavim.cut", "Message cut: an element runs past the end", expert.group.MALFORMED, expert.severity.WARN },
    { "tavim.malformed", "Malformed element", expert.group.MALFORMED, expert.severity.ERROR },
    { "tavim.number_range", "Header number beyond 32 bits", expert.group.MALFORMED, expert.severity.WARN },
})

-- Reads one element at offset (0-based) within [offset, stop): tag bytes
-- (00 fill skipped), length (short or 0x8k form). Returns a table, or nil and
-- a reason.
local function read_element(tvb, offset, stop)
    local p = offset
    while p < stop and tvb(p, 1):uint() == 0 do p = p + 1 end
    if p >= stop then return nil, nil end
    local tag_start = p
    local first = tvb(p, 1):uint()
    p = p + 1
    if bit32.band(first, 0x1F) == 0x1F then
        local ended = false
        while p < stop do
            local b = tvb(p, 1):uint()
            p = p + 1
            if bit32.band(b, 0x80) == 0 then ended = true; break end
        end
        if not ended then return nil, "malformed" end
    end
    local tag_end = p
    if p >= stop then return nil, "malformed" end
    local l = tvb(p, 1):uint()
    p = p + 1
    local length = l
    if l >= 0x80 then
        local k = l - 0x80
        if k == 0 or k > 4 then return nil, "malformed" end
        if p + k > stop then return nil, "cut" end
        length = tvb(p, k):uint()
        p = p + k
    end
    return {
        start = tag_start, tag_start = tag_start, tag_len = tag_end - tag_start,
        first = first, value = p, length = length,
        present = math.min(length, stop - p),
        constructed = bit32.band(first, 0x20) ~= 0,
    }
end

local function number_of(tvb, el)
    local v = 0
    for i = 0, el.present - 1 do
        v = v * 256 + tvb(el.value + i, 1):uint()
        if v > 0xFFFFFFFF then return nil end
    end
    return v
end

-- Walks the elements of [offset, stop) into tree; constructed elements get
-- their children below them. Calls seen(el) for each element.
local function walk(tvb, pinfo, tree, offset, stop, seen)
    local p = offset
    while p < stop do
        local el, why = read_element(tvb, p, stop)
        if el == nil then
            if why == "cut" then
                tree:add_proto_expert_info(e_cut)
            elseif why == "malformed" then
                tree:add_tvb_expert_info(e_malformed, tvb(p, stop - p))
            end
            return
        end
        local whole = el.value - el.start + el.present
        local item = tree:add(f.element, tvb(el.start, whole))
        item:set_text(string.format("Element %s, %d bytes", tvb(el.tag_start, el.tag_len):bytes():tohex(),
                                    el.length))
        item:add(f.element_tag, tvb(el.tag_start, el.tag_len))
        item:add(f.element_length, tvb(el.tag_start + el.tag_len, el.value - el.tag_start - el.tag_len), el.length)
        if el.present > 0 then
            if el.constructed then
                walk(tvb, pinfo, item, el.value, el.value + el.present, seen)
            else
                item:add(f.element_value, tvb(el.value, el.present))
            end
        end
        if el.present < el.length then item:add_proto_expert_info(e_cut) end
        seen(el, item)
        p = el.value + el.present
    end
end

set_dissector(tavim, "TAVIM", function(tvb, pinfo, root)
    local n = tvb:len()
    if n < 2 then
        root:add_tvb_expert_info(e_malformed, tvb(0, n), "Too short for a message")
        pinfo.cols.info = "TAVIM (too short)"
        return nil
    end
    local numbers = {}
    local payload = nil
    local header_fields = { [0xC0] = f.type, [0xC1] = f.c1, [0xC2] = f.c2, [0xC3] = f.c3 }
    local cut = false
    walk(tvb, pinfo, root, 0, n, function(el, item)
        if el.present < el.length then cut = true end
        if el.tag_len ~= 1 then return end
        local field = header_fields[el.first]
        if field ~= nil and numbers[el.first] == nil and el.present > 0 then
            local v = number_of(tvb, el)
            if v == nil then
                item:add_proto_expert_info(e_number)
            else
                numbers[el.first] = v
                root:add(field, tvb(el.value, el.present), v)
            end
        elseif (el.first == 0xC4 or el.first == 0xE0) and el.present > 0 then
            if payload == nil or (payload.first == 0xE0 and el.first == 0xC4) then payload = el end
        end
    end)
    if payload ~= nil then
        root:add(f.tag, tvb(payload.tag_start, 1))
        root:add(f.payload, tvb(payload.value, payload.present))
    end

    local t, c1, c2, c3 = numbers[0xC0], numbers[0xC1], numbers[0xC2], numbers[0xC3]
    local info
    -- A block announces its slice length, which is the rest of its payload;
    -- a message that only happens to have C1 1 and C2 0x10 is no block.
    local is_block = c1 == 1 and c2 == 0x10 and payload ~= nil and payload.first == 0xC4 and payload.present >= 4
                     and tvb(payload.value + 2, 2):le_uint() + 4 == payload.length
    if is_block then
        -- One block of a block series: number and slice length, little-endian.
        local b = root:add(tvb(payload.value, payload.present), "Block series")
        local number = tvb(payload.value, 2):le_uint()
        local slice = tvb(payload.value + 2, 2):le_uint()
        b:add_le(f.block_number, tvb(payload.value, 2))
        b:add_le(f.block_length, tvb(payload.value + 2, 2))
        local rest = payload.present - 4
        if number == 0 and rest >= 4 then
            b:add_le(f.block_total, tvb(payload.value + 4, 4))
            info = string.format("Block series head, %d bytes in all", tvb(payload.value + 4, 4):le_uint())
        else
            if rest > 0 then b:add(f.block_data, tvb(payload.value + 4, rest)) end
            info = string.format("Block %d, %d bytes", number, slice)
        end
        if slice > rest then b:add_proto_expert_info(e_cut, "Block slice cut") ; cut = true end
    else
        local kind = t and (kinds[t] or ("type " .. t)) or "no type"
        info = kind:sub(1, 1):upper() .. kind:sub(2)
        if c1 ~= nil then info = info .. " C1=" .. c1 end
        if c2 ~= nil then info = info .. " C2=" .. c2 end
        if c3 ~= nil then info = info .. " C3=" .. c3 end
        if payload ~= nil then info = info .. string.format(", payload %d B", payload.present) end
    end
    if cut then info = info .. " [cut]" end
    -- Source and destination: the host and the device (the interface's name).
    local dir = pinfo.p2p_dir
    local name = interface_name()
    local device = name and tostring(name.value) or "device"
    if dir == P2P_DIR_SENT then
        pinfo.cols.src = "host"
        pinfo.cols.dst = device
    elseif dir == P2P_DIR_RECV then
        pinfo.cols.src = device
        pinfo.cols.dst = "host"
    end
    return info
end)

-- The serial line: each frame is [start byte] hex digit pairs [CRC-16 as 4
-- hex digits] end byte. The interface's description names the framing:
-- "serial line (start 02, end 0A, CRC-16)" or "(no start byte, end 0A, no CRC)".
local line = Proto("tavimline", "TAVIM serial line frame")
local interface_description = Field.new("frame.interface_description")

local lf = line.fields
lf.noise = ProtoField.bytes("tavimline.noise", "Line noise before the start byte")
lf.start = ProtoField.uint8("tavimline.start", "Start byte", base.HEX)
lf.digits = ProtoField.string("tavimline.digits", "Hex digits")
lf.payload = ProtoField.bytes("tavimline.payload", "Payload")
lf.crc = ProtoField.uint16("tavimline.crc", "CRC-16", base.HEX)
lf.crc_computed = ProtoField.uint16("tavimline.crc.computed", "CRC-16 computed", base.HEX)
lf.crc_good = ProtoField.bool("tavimline.crc.good", "CRC good")
lf.end_byte = ProtoField.uint8("tavimline.end", "End byte", base.HEX)

local le_crc, le_short, le_noise, le_no_start, le_odd, le_not_hex, le_no_end = add_experts(line, {
    { "tavimline.crc_bad", "Bad CRC", expert.group.CHECKSUM, expert.severity.ERROR },
    { "tavimline.crc_short", "Frame too short to carry a CRC", expert.group.MALFORMED, expert.severity.ERROR },
    { "tavimline.noise", "Line noise before the start byte", expert.group.MALFORMED, expert.severity.WARN },
    { "tavimline.no_start", "No start byte: the frame is dropped", expert.group.MALFORMED, expert.severity.WARN },
    { "tavimline.odd", "Odd number of hex digits: the last one is dropped", expert.group.MALFORMED,
      expert.severity.WARN },
    { "tavimline.not_hex", "Not a hex digit", expert.group.MALFORMED, expert.severity.ERROR },
    { "tavimline.no_end", "The frame does not end in the end byte", expert.group.MALFORMED, expert.severity.ERROR },
})

-- CRC-16/ARC: polynomial 0x8005 bit-reflected, initial 0, no final XOR.
local function crc16(bytes)
    local crc = 0
    for i = 1, #bytes do
        crc = bit32.bxor(crc, bytes[i])
        for _ = 1, 8 do
            if bit32.band(crc, 1) ~= 0 then crc = bit32.bxor(bit32.rshift(crc, 1), 0xA001)
            else crc = bit32.rshift(crc, 1) end
        end
    end
    return crc
end

local function framing()
    local d = interface_description()
    local text = d and tostring(d.value) or ""
    local start = text:match("start (%x%x)")
    local stop = text:match("end (%x%x)")
    return {
        start = start and tonumber(start, 16) or nil,
        stop = stop and tonumber(stop, 16) or 0x0A,
        crc = text:find("CRC%-16") ~= nil,
    }
end

local function hex_value(c)
    if c >= 0x30 and c <= 0x39 then return c - 0x30 end
    if c >= 0x41 and c <= 0x46 then return c - 0x41 + 10 end
    if c >= 0x61 and c <= 0x66 then return c - 0x61 + 10 end
    return nil
end

set_dissector(line, "TAVIM line", function(tvb, _, root)
    local n = tvb:len()
    local fr = framing()
    local faults = {}
    local body_end = n
    if n > 0 and tvb(n - 1, 1):uint() == fr.stop then
        body_end = n - 1
    else
        root:add_proto_expert_info(le_no_end)
        faults[#faults + 1] = "no end byte"
    end
    local p = 0
    if fr.start ~= nil then
        local at = nil
        for i = 0, body_end - 1 do
            if tvb(i, 1):uint() == fr.start then at = i; break end
        end
        if at == nil then
            if body_end > 0 then root:add(lf.noise, tvb(0, body_end)) end
            root:add_proto_expert_info(le_no_start)
            faults[#faults + 1] = "no start byte"
            p = body_end
        else
            if at > 0 then
                root:add(lf.noise, tvb(0, at)):add_proto_expert_info(le_noise,
                    string.format("%d bytes of line noise before the start byte", at))
                faults[#faults + 1] = string.format("%d B noise", at)
            end
            root:add(lf.start, tvb(at, 1))
            p = at + 1
        end
    end
    local digits = body_end - p
    local bytes = {}
    if digits > 0 then
        root:add(lf.digits, tvb(p, digits))
        local pairs = math.floor(digits / 2)
        for i = 0, pairs - 1 do
            local hi, lo = hex_value(tvb(p + 2 * i, 1):uint()), hex_value(tvb(p + 2 * i + 1, 1):uint())
            if hi == nil or lo == nil then
                root:add_tvb_expert_info(le_not_hex, tvb(p + 2 * i, 2))
                if #faults == 0 or faults[#faults] ~= "not hex" then faults[#faults + 1] = "not hex" end
                hi, lo = hi or 0, lo or 0
            end
            bytes[#bytes + 1] = hi * 16 + lo
        end
        if digits % 2 ~= 0 then
            root:add_tvb_expert_info(le_odd, tvb(body_end - 1, 1))
            faults[#faults + 1] = "odd digit"
        end
    end
    local payload_count = #bytes
    local crc_text = ""
    if fr.crc and digits > 0 then
        if #bytes < 3 then
            root:add_proto_expert_info(le_short)
            faults[#faults + 1] = "too short for a CRC"
            payload_count = 0
        else
            payload_count = #bytes - 2
            local given = bytes[#bytes - 1] * 256 + bytes[#bytes]
            local data = {}
            for i = 1, payload_count do data[i] = bytes[i] end
            local computed = crc16(data)
            local crc_range = tvb(p + 2 * payload_count, 4)
            local item = root:add(lf.crc, crc_range, given)
            root:add(lf.crc_computed, crc_range, computed):set_generated()
            root:add(lf.crc_good, crc_range, given == computed):set_generated()
            if given ~= computed then
                item:add_proto_expert_info(le_crc, string.format("Bad CRC: %04x in the frame, %04x computed",
                                                                 given, computed))
                faults[#faults + 1] = "bad CRC"
            else
                crc_text = ", CRC ok"
            end
        end
    end
    if payload_count > 0 then
        local b = ByteArray.new()
        b:set_size(payload_count)
        for i = 1, payload_count do b:set_index(i - 1, bytes[i]) end
        local decoded = b:tvb("Decoded payload")
        root:add(lf.payload, decoded(0, payload_count))
    end
    if body_end < n then root:add(lf.end_byte, tvb(n - 1, 1)) end

    local info = string.format("Frame of %d B, payload %d B%s", n, payload_count, crc_text)
    if #faults > 0 then info = info .. " [" .. table.concat(faults, ", ") .. "]" end
    return info
end)

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, tavim)
DissectorTable.get("wtap_encap"):add(encaps.USER1, line)

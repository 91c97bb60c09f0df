-- Polls the Modbus RTU slave of Tarvi's demo device and prints its 16
-- holding registers, three rounds a fifth of a second apart.
--
-- Without a window:  tarvi --headless --demo --script examples/poll_demo.lua
-- In the window:     start with --demo, open "Tarvi demo device", then load
--                    this file in the Script tab and press Run.
local SLAVE = 1

-- The demo device streams curve text until told otherwise; the answer to
-- the command and what was still streaming are read away until the line
-- has been quiet for 100 ms.
send("stream off\r\n")
while read(100) do end

-- Register 0 is written and must read back.
local ok, err = modbus.write_register(SLAVE, 0, 1234)
if not ok then
  print("write failed: " .. err)
  exit(1)
end

for round = 1, 3 do
  local regs, why = modbus.read_holding(SLAVE, 0, 16, 500)
  if not regs then
    print(string.format("round %d: %s", round, why))
    exit(1)
  end
  print(string.format("round %d: %s", round, table.concat(regs, " ")))
  if regs[1] ~= 1234 then
    print("register 0 holds " .. regs[1] .. ", not 1234")
    exit(1)
  end
  sleep(200)
end

-- A register past the 16 the slave has is refused with exception 2.
print(select(2, modbus.read_holding(SLAVE, 16, 1)))

send("stream on\r\n")

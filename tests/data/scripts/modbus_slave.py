#!/usr/bin/python3
"""A Modbus RTU slave on a serial port, for the script tests.

Usage: modbus_slave.py PORT [SLAVE]

Slave SLAVE (default 1) holds 32 holding registers and 32 input registers;
holding register i starts as 100 + i, input register i as 500 + i. An
address past them is answered with exception 2 (illegal data address).
Prints "ready" once the port is open, then serves until killed.
"""
import asyncio
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusSerialServer
from pymodbus.transaction import ModbusRtuFramer


async def main():
    port = sys.argv[1]
    slave = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    # pymodbus addresses a block from 1 on: start the block at 1 so that
    # register 0 on the line is the block's first value.
    store = ModbusSlaveContext(
        hr=ModbusSequentialDataBlock(1, [100 + i for i in range(32)]),
        ir=ModbusSequentialDataBlock(1, [500 + i for i in range(32)]),
        zero_mode=False)
    context = ModbusServerContext(slaves={slave: store}, single=False)
    server = ModbusSerialServer(context, ModbusRtuFramer, port=port,
                                baudrate=115200, timeout=0.005,
                                ignore_missing_slaves=True)
    await server.start()
    if server.transport is None:
        print("cannot open " + port, flush=True)
        sys.exit(1)
    print("ready", flush=True)
    while True:
        await asyncio.sleep(3600)


if __name__ == "__main__":
    logging.basicConfig(level=logging.CRITICAL)
    asyncio.run(main())

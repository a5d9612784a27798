import { useCallback, useState } from "react";
import { invokeCommand } from "../lib/commands";
import { describeError } from "../lib/errors";
import { useToast } from "../toast/ToastProvider";
import { filterRooms, type RoomEntry } from "./fileModel";

export interface RoomsState {
  rooms: RoomEntry[];
  loading: boolean;
  loadRooms: () => Promise<RoomEntry[]>;
}

/** The signed-in account's rooms, cleaned of inactive, deleted and repeated entries. */
export function useRooms(): RoomsState {
  const { addToast } = useToast();
  const [rooms, setRooms] = useState<RoomEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const loadRooms = useCallback(async () => {
    setLoading(true);
    try {
      const answer = await invokeCommand<{ rooms?: RoomEntry[] }>("list_rooms");
      const cleaned = filterRooms(answer?.rooms);
      setRooms(cleaned);
      return cleaned;
    } catch (err) {
      addToast(describeError(err).message || "Failed to load rooms", "error");
      return [];
    } finally {
      setLoading(false);
    }
  }, [addToast]);
  return { rooms, loading, loadRooms };
}
